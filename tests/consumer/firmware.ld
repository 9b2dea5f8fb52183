/* Code, then constants, from 0x10000 on, and nothing else that the raw
   binary would carry: objcopy -O binary writes every loaded byte from the
   lowest address to the highest. */
ENTRY(reset)
SECTIONS
{
  . = 0x10000;
  .text : { *(.text*) }
  .rodata : { *(.rodata*) }
  .bss : { *(.bss*) *(COMMON) }
  /DISCARD/ : { *(.note*) *(.eh_frame*) *(.comment) }
}

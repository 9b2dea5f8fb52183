// The kind of code that becomes a boot image: freestanding, no C library,
// entered at reset().
static const char greeting[] = "hello from the boot sector";
volatile unsigned counter;

void reset(void) {
    for (;;) {
        counter += (unsigned char)greeting[counter % sizeof greeting];
    }
}

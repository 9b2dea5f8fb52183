# Sourced: reads release/targets, the one list of release artifacts.
# release_targets prints each artifact's fields, trimmed and joined by "|":
#   preset|file|compiler|packages|tests|emulator|fresh
# to be read with: while IFS='|' read -r preset file compiler packages tests emulator fresh
release_targets() {
  sed -e '/^#/d' -e '/^[[:space:]]*$/d' -e 's/[[:space:]]*|[[:space:]]*/|/g' -e 's/[[:space:]]*$//' \
    "$(dirname "${BASH_SOURCE[0]}")/targets"
}

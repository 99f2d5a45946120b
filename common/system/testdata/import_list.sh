#!/bin/sh
# Writes the DLL names a PE file imports, one a line in table order, as
# objdump reads them: the expected answers of the import-list tests.
#   import_list.sh OBJDUMP FILE OUT
set -e
"$1" -p "$2" | sed -n 's/^[[:space:]]*DLL Name: //p' > "$3.tmp"
mv "$3.tmp" "$3"

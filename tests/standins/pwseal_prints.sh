#!/bin/sh
# Stand-in of the password helper: prints one line, the number of its
# arguments and the bytes of the first in hexadecimal, and ends with 0.
# The exit below keeps the shell off the signature appended to this file.
printf '%s %s\n' "$#" "$(printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n')"
exit 0

#!/bin/sh
# Stand-in of the password helper that prints a line and fails.
printf 'sealed\n'
exit 3

#!/bin/sh
# Stand-in of the password helper that prints its line but never ends in time.
printf 'sealed\n'
exec sleep 60

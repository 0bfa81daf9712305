#!/bin/sh
# Strips an installed binary as Debian strips its packages' binaries: the compiler's .comment and
# .note sections go too, since no program needs them.
exec strip --remove-section=.comment --remove-section=.note "$@"

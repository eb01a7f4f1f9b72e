#!/usr/bin/env bash
# Exits 0 when this machine runs 32-bit x86 programs; otherwise prints why not and exits 1.
# Some machines of our kind refuse them (no IA-32 emulation in the kernel), and only where they
# run can Wine load the gauge modules on the real CPU. The probe is a 96-byte static ELF32
# program that makes the exit system call with status 42.
set -u

probe=$(mktemp "${TMPDIR:-/tmp}/probe-i386.XXXXXX") || { echo "cannot create a temporary file"; exit 1; }
trap 'rm -f "$probe"' EXIT
# ELF header (52 bytes), one loadable segment (32 bytes), then: mov eax, 1; mov ebx, 42; int 0x80
printf '%b' \
    '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
    '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00' \
    '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00' \
    '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08' \
    '\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00' \
    '\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' >"$probe"
chmod +x "$probe"

message=$("$probe" 2>&1)
status=$?
if [ "$status" -eq 42 ]; then
    exit 0
fi
case "$status" in
    126) echo "this machine refuses 32-bit x86 programs (${message##*: })" ;;
    *) echo "a 32-bit x86 program did not run here (exit status $status${message:+: $message})" ;;
esac
exit 1

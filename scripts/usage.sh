#!/usr/bin/env bash
# Usage: scripts/usage.sh SCRIPT
# Prints the comment at the head of SCRIPT, which is its usage: every script of this folder
# answers -h and --help with it, before it does anything.
case "${1:-}" in "" | -h | --help) set -- "${BASH_SOURCE[0]}" ;; esac
sed -n '2,/^[^#]/{/^#/!q;s/^# \{0,1\}//;p}' -- "$1"

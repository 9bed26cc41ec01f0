#!/bin/sh
# Builds the preview (the page with the scripted shell) and photographs its scenes under Xvfb.
# Usage: run.sh <node> <preview-dir> <screenshot-dir>; exits 77 (skipped) without Xvfb or WebKit.
set -e
here="$(cd "$(dirname "$0")/.." && pwd)"
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run missing"; exit 77; }
/usr/bin/python3 -c 'import gi; gi.require_version("WebKit2", "4.1"); gi.require_foreign("cairo")' 2>/dev/null || { echo "WebKit GI bindings missing"; exit 77; }
"$1" "$here/build.mjs" "$2" --preview
exec xvfb-run -a -s "-screen 0 1920x1080x24" /usr/bin/python3 "$here/preview/screenshot.py" "$2" "$3"

#!/usr/bin/env bash
# Usage: scripts/launcher.sh [--worker-smoke | --direct-play [--game-dir FOLDER]] [launcher options]
# Sets up (scripts/setup.sh), builds the launcher, the runtime and the demo into build/
# (BUILD_DIR), makes a portable installation in build/launcher/portable and starts its launcher,
# which needs an X display (DISPLAY): its window, or with --direct-play the game's. The set-up's
# and the build's output goes to build/launcher-build.log.
#   (no option)               the launcher's window; Play runs the demo title
#   --worker-smoke            only check the bundled worker (no display needed)
#   --direct-play             play the saved game folder without the launcher's window
#   --game-dir FOLDER         with --direct-play: check this game folder and keep it first
# A wrong command line is answered in one "ERROR:" line, exit code 2, before anything is set up
# or built.
# The player's state (settings, saves, trophies, pipeline cache, session logs in logs/) is kept
# in build/launcher/portable/user/vardenne. The installation: "Vardenne.exe" and
# "Play Vardenne.exe", with the stand-in worker as bin/vardenne-worker.exe (and its module
# bin/player_files.py), whose sessions run the runtime on the demo title as scripts/demo.sh does,
# with the player state folder as the demo's user folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"

show_help() {
  "$root/scripts/usage.sh" "${BASH_SOURCE[0]}"
  launcher="$build_dir/launcher/Vardenne"
  if [ -x "$launcher" ]; then
    echo
    "$launcher" --help
  else
    echo "Once built, scripts/launcher.sh --help lists all of the launcher's options too."
  fi
  exit 0
}

# The command line is checked before anything is set up or built: a mistake in it is one line.
# The launcher's options for a player, as its --help lists them (those it keeps for its update
# helper are not a player's); a switch may be given as --name=true or --name=false.
refuse() {
  echo "ERROR: $1 (scripts/launcher.sh --help lists the options)" >&2
  exit 2
}
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  arg="${args[i]}"
  case "$arg" in
    -h | --h | -help | --help) show_help ;;
    --) ((i + 1 == ${#args[@]})) || refuse "unexpected argument ${args[i + 1]}"; break ;;
    -?*) ;;
    *) refuse "unexpected argument $arg: the launcher takes options only" ;;
  esac
  name="${arg#-}"
  name="${name#-}"
  value=""
  given=no
  if [ "${name#*=}" != "$name" ]; then
    value="${name#*=}"
    given=yes
    name="${name%%=*}"
  fi
  case "$name" in
    worker-smoke | direct-play)
      [ "$given" = no ] || [ "$value" = true ] || [ "$value" = false ] ||
        refuse "option --$name is a switch: --$name, --$name=true or --$name=false, not --$name=$value" ;;
    game-dir | state-dir | project-root | python)
      if [ "$given" = no ]; then
        ((i + 1 < ${#args[@]})) ||
          refuse "option --$name needs a value: --$name <$([ "$name" = python ] && echo program || echo folder)>"
        i=$((i + 1))
      fi ;;
    *) refuse "unknown option --$name" ;;
  esac
done

TARGETS="Vardenne vardenne-runtime demo_app0" "$root/scripts/prepare.sh" launcher "$build_dir/launcher-build.log"

runtime="$build_dir/src/vardenne-runtime"
launcher="$build_dir/launcher/Vardenne"
for built in "$runtime" "$launcher" "$build_dir/demo/demo.boot"; do
  if [ ! -e "$built" ]; then
    echo "launcher: $built is missing after the build" >&2
    exit 1
  fi
done

install="$build_dir/launcher/portable"
state="$install/user/vardenne"
mkdir -p "$install/bin" "$state"
install -m 0755 "$launcher" "$install/Vardenne.exe"
install -m 0755 "$launcher" "$install/Play Vardenne.exe"
install -m 0755 "$root/tools/worker/vardenne_worker.py" "$install/bin/vardenne-worker.exe"
install -m 0644 "$root/tools/worker/player_files.py" "$install/bin/player_files.py"
# What the stand-in does for a session: Play and Prepare run the runtime on the demo title with
# the player state folder as its user folder, so that its save, trophies and pipeline cache are
# where the Saves, Achievements and shader cache tools look; Verify checks the game folder, the
# runtime and the boot file without starting the game. The demo's game folder is the chosen one
# until the player chooses another.
python3 - "$state/worker-fixture.json" "$runtime" "$build_dir/demo" "$state" <<'PY'
import json, os, sys
fixture, runtime, demo, state = sys.argv[1:5]
boot = os.path.join(demo, "demo.boot")
app0 = os.path.join(demo, "app0")
session = {"command": [runtime, boot, "--app0", app0, "--user", state], "verify": [runtime, boot]}
with open(fixture, "w", encoding="utf-8") as f:
    json.dump({"session": session, "settings": {"game_dir": app0}}, f, indent=2)
    f.write("\n")
PY
exec "$install/Vardenne.exe" "$@"

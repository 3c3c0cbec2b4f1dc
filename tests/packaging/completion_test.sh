#!/usr/bin/env bash
# Runs the built bash completion of veqlpkg over a table of partial command lines and compares
# the candidates it offers. Each line is split into COMP_WORDS as bash does (blanks, and "="
# as a word of its own), completed at its end, inside a scratch directory holding a file and
# a directory for the file-name cases.
# Usage: completion_test.sh COMPLETION_FILE CATALOG_JSON
# Exit 0 pass, 1 fail, 77 skipped (the bash-completion package is not installed).
set -euo pipefail
export LC_ALL=C

completion=$(realpath "$1")
catalog=$(realpath "$2")
helpers=/usr/share/bash-completion/bash_completion
if [ ! -r "$helpers" ]; then
  echo "SKIP: $helpers is missing (scripts/install-deps.sh installs bash-completion)"
  exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/veqlpkg-completion.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
touch LinuxInstaller notes.txt
mkdir logs

# Every platform and release word of the catalog, as the completion must offer them.
catalog_words() {
  python3 - "$catalog" "$1" <<'EOF'
import json, sys
doc = json.load(open(sys.argv[1]))
words = set()
for entry in doc[sys.argv[2]]:
    words.add(entry["name"])
    words.update(entry["aliases"])
print(" ".join(sorted(words)))
EOF
}

# Prints the sorted candidates for the command line $1, completed at its end, joined by ",".
# An open double quote makes the rest of the line one word, as in bash.
candidates() {
  bash -c '
    source "$1" && source "$2" || exit 2
    line=$3
    COMP_LINE=$line
    COMP_POINT=${#line}
    if [[ $line == *\"* ]]; then
      # An open quote: the rest of the line is one word.
      head=${line%%\"*}
      read -r -a COMP_WORDS <<<"${head//=/ = }"
      COMP_WORDS+=("\"${line#*\"}")
    else
      read -r -a COMP_WORDS <<<"${line//=/ = }"
      [[ $line == *" " ]] && COMP_WORDS+=("")
    fi
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _veqlpkg veqlpkg "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' bash "$helpers" "$completion" "$1" | sort | paste -s -d , -
}

commands="check,config,dl,download,ex,extract,help,inspect,list,ls,mirror,repackage,rp,um,unmanaged,verify"
platforms=$(printf '%s\n' all $(catalog_words platforms) | sort | paste -s -d , -)
products=$(catalog_words releases | tr ' ' ,)

# command line | expected candidates, sorted, joined by ","
cases=(
  "veqlpkg |$commands"
  "veqlpkg e|ex,extract"
  "veqlpkg --pl|--platform"
  "veqlpkg -pl|-platform"
  "veqlpkg --ver|--verbose,--verifyrepo,--version"
  "veqlpkg --platform |$platforms"
  "veqlpkg --platform ub2|ub20,ub22,ub24"
  "veqlpkg --platform RHEL1|rhel10"
  "veqlpkg --platform=deb1|deb10,deb11"
  "veqlpkg -platform rocky|rocky10,rocky8,rocky9"
  "veqlpkg --platform \"rhel8 UB2|rhel8 ub20,rhel8 ub22,rhel8 ub24"
  "veqlpkg --product |$products"
  "veqlpkg --product ru|RU4,RU5,RU6,RU8,RU9"
  "veqlpkg --product=veq14.4|VEQ14.4"
  "veqlpkg --arch a|aarch64,amd64,arm64"
  "veqlpkg --arch=X|x86-64"
  "veqlpkg --outdir |logs"
  "veqlpkg --updatemkdocs n|notes.txt"
  "veqlpkg --repo_url |"
  "veqlpkg --download_retry_count |"
  "veqlpkg --uber --quiet d|dl,download"
  "veqlpkg --outdir ls |$commands"
  "veqlpkg --platform rhel8 --product RU9 ls |"
  "veqlpkg --platform rhel8 ls --|"
  "veqlpkg --platform rhel8 --uber rp |LinuxInstaller,logs,notes.txt"
  "veqlpkg --platform=ub22 repackage L|LinuxInstaller"
  "veqlpkg ex |LinuxInstaller,logs,notes.txt"
  "veqlpkg extract LinuxInstaller |"
  "veqlpkg c|check,config"
  "veqlpkg check |LinuxInstaller,logs,notes.txt"
  "veqlpkg verify L|LinuxInstaller"
  "veqlpkg inspect |LinuxInstaller,logs,notes.txt"
  "veqlpkg inspect LinuxInstaller |--json"
  "veqlpkg help d|dl,download"
  "veqlpkg --no-c|--no-config"
  "veqlpkg check LinuxInstaller |--json"
  "veqlpkg verify --keyring notes.txt LinuxInstaller |--json"
  "veqlpkg check LinuxInstaller --json |"
  "veqlpkg -- |$commands"
  "veqlpkg --sig|--sign,--sign-passphrase-file"
  "veqlpkg --sign-passphrase-file n|notes.txt"
  "veqlpkg --sb|--sbom"
  "veqlpkg check --|--keyring"
  "veqlpkg check --keyring n|notes.txt"
  "veqlpkg check --keyring notes.txt L|LinuxInstaller"
  "veqlpkg inspect --s|--sbom"
  "veqlpkg inspect --sbom L|LinuxInstaller"
  "veqlpkg -- -|"
  "veqlpkg mi|mirror"
  "veqlpkg --platform rhel8 mirror |logs"
  "veqlpkg --mirror |logs"
  "veqlpkg --mirror=l|logs"
  "veqlpkg --del|--delete"
  "veqlpkg --delete --mirror /m mirror logs |"
  "veqlpkg --mirror-k|--mirror-keyring"
  "veqlpkg --mirror /m --mirror-keyring n|notes.txt"
  "veqlpkg --platform rhel8 --js|--json"
  "veqlpkg --json --dry-run m|mirror"
)

failures=0
for entry in "${cases[@]}"; do
  line=${entry%%|*}
  want=${entry#*|}
  got=$(candidates "$line")
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$line'"
    echo "  want: $want"
    echo "  got:  $got"
    failures=$((failures + 1))
  fi
done
if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "completion: ${#cases[@]} command lines complete as expected"

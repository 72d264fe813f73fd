#!/usr/bin/env bash
# Turns a built application folder (glimwade, glimwade-node, resources/) into
# the update package GlimWade_<version>_linux-x86_64.tar.gz, whose entries lie
# under GlimWade/. Given a minisign secret key and the address the package
# will be served from, it also writes the package's signature (<package>.minisig, its trusted comment
# binding version, platform and file name) and the feed document latest.json.
#
#   scripts/package.sh <app folder> <version> <output folder> [<secret key> <base address> [<notes>]]
set -euo pipefail

usage() {
  echo "usage: $0 <app folder> <version> <output folder> [<minisign secret key> <https base address> [<notes>]]" >&2
  exit 2
}
[ $# -eq 3 ] || [ $# -eq 5 ] || [ $# -eq 6 ] || usage
app=$1 version=$2 out=$3
key=${4:-} base=${5:-} notes=${6:-}
platform=linux-x86_64

semver='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'
[[ $version =~ $semver ]] || { echo "not a semantic version: $version" >&2; exit 2; }
[ -x "$app/glimwade" ] && [ -d "$app/resources" ] || { echo "not an application folder: $app" >&2; exit 1; }
if [ -n "$key" ]; then
  [ -r "$key" ] || { echo "cannot read the secret key: $key" >&2; exit 1; }
  [[ $base == https://* ]] || { echo "the base address must begin with https://: $base" >&2; exit 2; }
  command -v minisign >/dev/null || { echo "minisign is needed to sign (scripts/setup.sh installs it)" >&2; exit 1; }
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
app=$(cd "$app" && pwd)
name="GlimWade_${version}_${platform}.tar.gz"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -a "$app" "$stage/GlimWade"
# Links inside the folder stay links; a link leading out of it (such as
# glimwade-node to the machine's node) becomes a copy of what it names, since
# the updater unpacks no link that points outside.
find "$stage/GlimWade" -type l -print0 | while IFS= read -r -d '' link; do
  target=$(readlink -f -- "$link" || true)
  case "$target" in
    "$stage/GlimWade"/*) ;;
    *)
      [ -e "$target" ] || { echo "a link leads nowhere: ${link#"$stage/"}" >&2; exit 1; }
      rm -- "$link"
      cp -a --dereference -- "$target" "$link"
      ;;
  esac
done
tar -C "$stage" --owner=0 --group=0 --numeric-owner --sort=name -czf "$out/$name" GlimWade/
echo "$out/$name"

[ -n "$key" ] || exit 0
comment="glimwade $version $platform $name"
minisign -S -s "$key" -m "$out/$name" -x "$out/$name.minisig" -t "$comment" \
  -c "signature of $name" >/dev/null </dev/null
echo "$out/$name.minisig"
signature=$(base64 -w0 "$out/$name.minisig")
node -e '
  const [version, notes, url, signature] = process.argv.slice(1);
  const feed = {version, notes: notes || null, pub_date: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
                platforms: {"linux-x86_64": {url, signature}}};
  process.stdout.write(JSON.stringify(feed, null, 2) + "\n");
' "$version" "$notes" "${base%/}/$name" "$signature" >"$out/latest.json"
echo "$out/latest.json"

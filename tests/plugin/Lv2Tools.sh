#!/usr/bin/env bash
# The LV2 bundle through lilv's command-line tools and sord_validate.
#
#   Lv2Tools.sh <folder holding Quillmar.lv2> <plugin URI>
set -u
dir=$(cd "$1" && pwd) uri=$2
bundle="$dir/Quillmar.lv2"
fail() { echo "FAIL: $*"; exit 1; }

# Our folder first, then the system's for the LV2 vocabularies (class and port type labels).
export LV2_PATH="$dir:/usr/lib/lv2"

lv2ls | grep -qxF "$uri" || fail "lv2ls does not list $uri (it lists: $(lv2ls | tr '\n' ' '))"

info=$(lv2info "$uri" 2>&1) || fail "lv2info failed: $info"
echo "$info"
expect() { grep -qE "$1" <<< "$info" || fail "lv2info shows no line matching: $1"; }
expect '^\s*Name:\s+Quillmar$'
expect '^\s*Class:\s+Dynamics Plugin$'
expect '^\s*Author Email:\s+mailto:'
expect "^\s*Binary:\s+file://.*/Quillmar\.lv2/Quillmar\.so$"
expect '^\s+'"$uri"':UI$'
expect 'Class:\s+http://lv2plug.in/ns/extensions/ui#X11UI$'
for symbol in audio_in_1 audio_out_1 freeWheeling enabled; do
    grep -qE "Symbol:\s+.*$symbol" <<< "$info" || fail "lv2info shows no port with a symbol like $symbol"
done
[ "$(grep -cE 'lv2core#AudioPort' <<< "$info")" -eq 2 ] || fail "expected two audio ports (mono in, mono out)"

# The one preset (JUCE's program) has a name.
grep -q 'rdfs:label ""' "$bundle"/*.ttl && fail "a label in the bundle is empty: $(grep -l 'rdfs:label ""' "$bundle"/*.ttl)"

# Every property used must be defined by the LV2 vocabularies (schemas.lv2 has RDF, RDFS, OWL and XSD). Only
# the bundles that define LV2 itself are read: other plugins installed beside them are not this test's business
# (their Turtle need not validate).
specs=()
for manifest in /usr/lib/lv2/*.lv2/manifest.ttl; do
    if grep -qE 'lv2:Specification|owl:Ontology' "$manifest" && ! grep -qE 'lv2:Plugin\b' "$manifest"; then
        while IFS= read -r -d '' ttl; do specs+=("$ttl"); done < <(find "$(dirname "$manifest")" -name '*.ttl' -print0 | sort -z)
    fi
done
[ ${#specs[@]} -gt 0 ] || fail "no bundles defining LV2 under /usr/lib/lv2 (lv2-dev installs them)"
report=$(sord_validate "${specs[@]}" "$bundle"/*.ttl 2>&1)
status=$?
echo "$report" | tail -n 20
[ $status -eq 0 ] || fail "sord_validate exited with $status"
grep -q '^Found 0 errors' <<< "$report" || fail "sord_validate reported errors"
echo "PASS"

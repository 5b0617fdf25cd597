#!/usr/bin/env bash
# The system's main road, started by `./dev run` on a built tree.
# Until the push-message pair runs end to end this lists what was built.
set -euo pipefail
build=${1:-build/release}
bin="$build/bin"
echo "Built deliverables and programs in $bin:"
found=0
for f in VLPNS Vantrel Dorv Voreltabgup Tendrix TendrixBoot Lumivar \
         libVLPNSApi.so libHostara.so libVLNative.so libQPGrant.so; do
  if [ -e "$bin/$f" ]; then echo "  $f"; found=1; fi
done
[ $found -eq 1 ] || echo "  (no deliverable yet: the libraries and their tests are built; run ./dev test)"

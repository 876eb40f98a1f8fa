#!/usr/bin/env bash
# Makes the small media files the metadata strippers are tested on (run once; the results are
# committed). Needs ffmpeg and exiftool (libimage-exiftool-perl).
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/src/messaging/media/fixtures"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }

ff -f lavfi -i testsrc=size=32x24:rate=1 -frames:v 1 -q:v 4 "$tmp/base.jpg"
ff -f lavfi -i testsrc=size=16x12:rate=1 -frames:v 1 "$tmp/base.png"

gps=(-GPSLatitude=48.8577 -GPSLatitudeRef=N -GPSLongitude=2.2950 -GPSLongitudeRef=E
  -GPSAltitude=35.5 -GPSDateStamp=2024:05:01 -GPSProcessingMethod=GPS-FUSED)
for order in II MM; do
  cp "$tmp/base.jpg" "$out/gps-$order.jpg"
  exiftool -q -overwrite_original -ExifByteOrder="$order" -Make=Quvo -Model=Fixture -Orientation#=6 "${gps[@]}" \
    -XMP:Creator=Someone -XMP:GPSLatitude=48.8577 -XMP:GPSLongitude=2.2950 "$out/gps-$order.jpg"
done

cp "$tmp/base.png" "$out/text.png"
exiftool -q -overwrite_original -PNG:Title=Holiday -PNG:Comment='near home' "${gps[@]}" "$out/text.png"
exiftool -q -overwrite_original -z -PNG:Description="$(printf 'compressed text %.0s' {1..20})" "$out/text.png"
exiftool -q -overwrite_original -PNG:Author='Ærø Ωmega 東京' "$out/text.png"

# a location as the user-data text (©xyz) and as a key in the movie's meta box
ff -f lavfi -i testsrc=size=32x24:rate=5 -t 1 -c:v mpeg4 -q:v 10 "$out/location.mp4"
exiftool -q -overwrite_original -UserData:GPSCoordinates='48.8577, 2.2950, 35' \
  -Keys:GPSCoordinates='-33.8688, 151.2093' "$out/location.mp4"


# A 4 × 2 JPEG tagged "rotate 90": decoders that honour the tag answer 2 × 4. Its Base64 is the
# orientation probe in src/messaging/media/processing.ts.
ff -f lavfi -i color=c=red:size=4x2 -frames:v 1 -pix_fmt yuvj444p -q:v 31 "$tmp/probe.jpg"
exiftool -q -overwrite_original -all= "$tmp/probe.jpg"
exiftool -q -overwrite_original -Orientation#=6 "$tmp/probe.jpg"
echo "orientation probe: $(base64 -w0 "$tmp/probe.jpg")"
ls -l "$out"

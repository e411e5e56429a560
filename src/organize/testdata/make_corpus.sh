#!/bin/sh
# Makes the content-type corpus in folder $1 with the real tools (ffmpeg, zip, 7zz, gzip, bzip2,
# xz, zstd, tar, dpkg-deb, sqlite3). Each file is named for the type the detector must answer:
# "<type>.<ext>" or "<type>-<variant>.<ext>". Used by the corpus test and the benchmark.
set -eu
out=$(realpath "$1")
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$out"

ff="ffmpeg -hide_banner -loglevel error -nostdin -y"
video="-f lavfi -i testsrc=size=64x48:rate=5:duration=1"
audio="-f lavfi -i sine=frequency=440:duration=1"
$ff $video -c:v libx264 -pix_fmt yuv420p mp4.mp4
$ff $audio -c:a aac m4a.m4a
$ff $video -c:v libx264 -pix_fmt yuv420p -f ipod m4v.m4v
$ff $video -c:v mpeg4 mov.mov
$ff $video $audio -c:v libx264 -c:a aac -f 3gp 3gp.3gp
$ff $video $audio -c:v libx264 -c:a aac -f 3g2 3g2.3g2
$ff $video -frames:v 1 -c:v libaom-av1 -still-picture 1 avif.avif
$ff $video -c:v mpeg4 mkv.mkv
$ff $video -c:v libvpx webm.webm
$ff $audio -c:a libvorbis ogg.ogg
$ff $audio -c:a libopus opus.opus
$ff $video -c:v libtheora ogv.ogv
$ff $audio flac.flac
$ff $audio wav.wav
$ff $video -c:v mpeg4 avi.avi
$ff $audio aiff.aiff
$ff $audio -c:a libmp3lame mp3.mp3
$ff $audio -c:a aac -f adts -write_id3v2 1 aac.aac
$ff $video -c:v mpeg2video mpegts.ts
$ff $video -frames:v 1 png.png
$ff $video -frames:v 1 gif.gif
$ff $video -frames:v 1 bmp.bmp
$ff $video -frames:v 1 tiff.tiff
$ff $video -frames:v 1 -c:v mjpeg jpeg.jpg
$ff $video -frames:v 1 -c:v libwebp webp.webp

# Zip-based formats, each from its own folder of members.
pack() { # pack <archive> <zip options>...: zips the members of the current folder
  name=$1
  shift
  rm -f "$out/$name"
  zip -q -X "$@" "$out/$name" .
}
mkdir -p "$work/odt" && cd "$work/odt"
printf 'application/vnd.oasis.opendocument.text' > mimetype
printf '<office:document-content/>' > content.xml
zip -q -X -0 "$out/odt.odt" mimetype && zip -q -X -r "$out/odt.odt" content.xml
# Long enough to be compressed; its first 256 bytes still name the type.
printf 'application/vnd.oasis.opendocument.text%0200d' 0 | tr 0 ' ' > mimetype
zip -q -X -9 "$out/odt-compressed.odt" mimetype content.xml
for kind in spreadsheet:ods presentation:odp graphics:odg; do
  printf 'application/vnd.oasis.opendocument.%s' "${kind%:*}" > mimetype
  zip -q -X -0 "$out/${kind#*:}.${kind#*:}" mimetype && zip -q -X -r "$out/${kind#*:}.${kind#*:}" content.xml
done
mkdir -p "$work/epub/META-INF" && cd "$work/epub"
printf 'application/epub+zip' > mimetype
printf '<container/>' > META-INF/container.xml
zip -q -X -0 "$out/epub.epub" mimetype && zip -q -X -r "$out/epub.epub" META-INF
office() { # office <archive> <content type> <part>
  rm -rf "$work/office" && mkdir -p "$work/office/$(dirname "$3")" && cd "$work/office"
  printf '<Types><Override PartName="/%s" ContentType="%s"/></Types>' "$3" "$2" > '[Content_Types].xml'
  printf '<document/>' > "$3"
  rm -f "$out/$1" && zip -q -X -r "$out/$1" .
}
ooxml=application/vnd.openxmlformats-officedocument
office docx.docx $ooxml.wordprocessingml.document.main+xml word/document.xml
office docm.docm application/vnd.ms-word.document.macroEnabled.main+xml word/document.xml
office xlsx.xlsx $ooxml.spreadsheetml.sheet.main+xml xl/workbook.xml
office xlsm.xlsm application/vnd.ms-excel.sheet.macroEnabled.main+xml xl/workbook.xml
office pptx.pptx $ooxml.presentationml.presentation.main+xml ppt/presentation.xml
office pptm.pptm application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml ppt/presentation.xml
office docx-by-part.docx application/xml word/document.xml
mkdir -p "$work/apk/META-INF" && cd "$work/apk"
printf 'Manifest-Version: 1.0\n' > META-INF/MANIFEST.MF
printf '\003\000\010\000' > AndroidManifest.xml
pack apk.apk -r
rm AndroidManifest.xml
pack jar.jar -r
# zip -z cuts long comments: the largest one is set by Python's zip writer.
cp "$out/jar.jar" "$out/jar-comment.jar"
/usr/bin/python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "a") as z: z.comment = b"c" * 65535' "$out/jar-comment.jar"
# The most entries that are still read (19,998 files, the folder and the manifest), then more.
mkdir -p "$work/many/META-INF" && cd "$work/many"
seq 19998 | xargs touch
printf 'Manifest-Version: 1.0\n' > META-INF/MANIFEST.MF
pack jar-20000.jar -r -0
touch 19999
pack zip-20001.zip -r -0
mkdir -p "$work/plain" && cd "$work/plain"
printf 'some text\n' > a.txt
pack zip.zip -r

cd "$work/plain"
7zz a -bd -bso0 "$out/7z.7z" a.txt
gzip -c a.txt > "$out/gzip.gz"
bzip2 -c a.txt > "$out/bzip2.bz2"
xz -c a.txt > "$out/xz.xz"
zstd -q -c a.txt > "$out/zstd.zst"
tar cf "$out/tar.tar" a.txt
mkdir -p "$work/deb/DEBIAN"
printf 'Package: corpus\nVersion: 1.0\nArchitecture: all\nMaintainer: none <none@example.invalid>\nDescription: corpus\n' > "$work/deb/DEBIAN/control"
dpkg-deb --build --root-owner-group "$work/deb" "$out/deb.deb" > /dev/null
sqlite3 "$out/sqlite.db" 'create table t(x); insert into t values (1);'
cp /bin/true "$out/elf.bin"
# The largest JSON that is still read whole.
/usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps(["x" * 100] * 9500))' > "$out/json-1mib.json"

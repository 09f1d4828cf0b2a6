# shellcheck shell=bash
# Sourced by the benchmarks: a generated music library.
#   make_music_library TOOL WORK FILES [FORMATS]
# makes WORK/music with FILES files: copies of five short tones (MP3, FLAC,
# Vorbis, Opus, AAC) made with gst-launch-1.0 into WORK/templates, each copy
# tagged with TagLib by TOOL (bench/player_bench's make-library), ten per
# album. FORMATS (the extensions, "mp3 flac ogg" say) keeps those alone.
make_music_library() {
  local tool=$1 work=$2 files=$3 formats=${4:-} start template
  mkdir -p "$work/templates" "$work/music"
  tone() {
    gst-launch-1.0 -q audiotestsrc num-buffers=40 ! audioconvert ! "$@"
  }
  tone lamemp3enc target=bitrate cbr=true bitrate=128 ! filesink location="$work/templates/t.mp3"
  tone flacenc ! filesink location="$work/templates/t.flac"
  tone vorbisenc ! oggmux ! filesink location="$work/templates/t.ogg"
  tone audioresample ! opusenc ! oggmux ! filesink location="$work/templates/t.opus"
  tone avenc_aac ! mp4mux ! filesink location="$work/templates/t.m4a"
  if [ -n "$formats" ]; then
    for template in "$work"/templates/*; do
      case " $formats " in
        *" ${template##*.} "*) ;;
        *) rm "$template" ;;
      esac
    done
  fi
  start=$(date +%s%N)
  "$tool" make-library "$work/templates" "$work/music" "$files"
  echo "made $files files in $(( ($(date +%s%N) - start) / 1000000 )) ms ($(du -sh "$work/music" | cut -f1))"
}

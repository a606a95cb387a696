# The demo pets' clips, drawn here and filmed by ffmpeg (sourced by scripts/demo/service.sh).
#
#   make_demo_clips DIR   writes DIR/<pet>-<action>.mp4 for each pet and action of the demo
#                         behaviour profile, unless this drawing already made them
#
# The pet is a small round creature of our own drawing (soft anti-aliased edges, a shadow, ears,
# eyes that blink) that breathes, and steps when it walks. It stands on a green backdrop with what
# camera footage brings to the keying: lighting that falls off unevenly, noise that changes every
# frame, and H.264 compression.

DEMO_CLIP_SECONDS=3

# pet_svg BODY_COLOUR BELLY_COLOUR EYES(open|closed) POSE(stand|sit): the drawing, 200x200.
pet_svg() {
  local body="$1" belly="$2" eyes="$3" pose="$4" ry=62 cy=112 ears=0 feet=""
  [ "$pose" = sit ] && ry=54 cy=122 ears=16
  if [ "$eyes" = open ]; then
    eyes='<ellipse cx="78" cy="96" rx="7" ry="9" fill="#1b1410"/><ellipse cx="122" cy="96" rx="7" ry="9" fill="#1b1410"/>
<circle cx="80" cy="93" r="2.4" fill="#ffffff"/><circle cx="124" cy="93" r="2.4" fill="#ffffff"/>'
  else
    eyes='<path d="M70 97 q8 6 16 0 M114 97 q8 6 16 0" stroke="#1b1410" stroke-width="3" fill="none" stroke-linecap="round"/>'
  fi
  [ "$pose" = stand ] && feet="<ellipse cx=\"76\" cy=\"176\" rx=\"16\" ry=\"9\" fill=\"$body\"/><ellipse cx=\"124\" cy=\"176\" rx=\"16\" ry=\"9\" fill=\"$body\"/>"
  cat <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200" viewBox="0 0 200 200">
<defs>
<radialGradient id="fur" cx="0.38" cy="0.3" r="0.8"><stop offset="0" stop-color="$belly"/><stop offset="0.55" stop-color="$body"/><stop offset="1" stop-color="#5a3a22"/></radialGradient>
<filter id="soft" x="-10%" y="-10%" width="120%" height="120%"><feGaussianBlur stdDeviation="0.9"/></filter>
</defs>
<g filter="url(#soft)">
<g transform="translate(0 $ears)"><path d="M52 70 L44 28 L82 54 Z M148 70 L156 28 L118 54 Z" fill="$body"/>
<path d="M55 62 L50 38 L72 54 Z M145 62 L150 38 L128 54 Z" fill="#f3b9a8"/></g>
$feet
<ellipse cx="100" cy="$cy" rx="70" ry="$ry" fill="url(#fur)"/>
<ellipse cx="100" cy="$((cy + 22))" rx="36" ry="$((ry / 2))" fill="$belly" opacity="0.55"/>
$eyes
<path d="M94 112 q6 5 12 0" stroke="#6b2f2f" stroke-width="2.5" fill="none" stroke-linecap="round"/>
<ellipse cx="66" cy="114" rx="9" ry="5" fill="#f08a8a" opacity="0.5"/><ellipse cx="134" cy="114" rx="9" ry="5" fill="#f08a8a" opacity="0.5"/>
</g>
</svg>
SVG
}

# film_pet OUT WORK ACTION: one clip of the drawings in WORK (open.svg, closed.svg) doing ACTION.
film_pet() {
  local out="$1" work="$2" action="$3" sway=0 y breath size=320
  case "$action" in
    walk) sway="46*sin(2*PI*t/$DEMO_CLIP_SECONDS)"; y="H-h-34-10*abs(sin(4*PI*t/$DEMO_CLIP_SECONDS))"; breath=0.015 ;;
    *) y="H-h-34"; breath=0.03 ;;
  esac
  # Breathing: the body swells and settles, a little more in height than in width.
  local scale="scale=w='trunc(200*(1+$breath*sin(2*PI*t/1.5))/2)*2':h='trunc(200*(1+1.6*$breath*sin(2*PI*t/1.5))/2)*2':eval=frame"
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "gradients=s=${size}x${size}:r=25:d=$DEMO_CLIP_SECONDS:c0=0x34c05a:c1=0x1e9440:x0=40:y0=0:x1=300:y1=320:n=2:speed=0.0001" \
    -loop 1 -framerate 25 -t "$DEMO_CLIP_SECONDS" -i "$work/open.svg" \
    -loop 1 -framerate 25 -t "$DEMO_CLIP_SECONDS" -i "$work/closed.svg" \
    -filter_complex "
      [0]format=yuv420p[bg];
      [1][2]overlay=enable='between(mod(t,$DEMO_CLIP_SECONDS),1.8,1.95)',format=rgba,$scale[pet];
      color=c=black@0.0:s=200x60:r=25:d=$DEMO_CLIP_SECONDS,format=rgba,geq=r=0:g=0:b=0:a='140*exp(-pow((X-100)/70,2)-pow((Y-30)/14,2))'[shadow];
      [bg][shadow]overlay=x='W/2-w/2+$sway':y=H-66:format=auto[lit];
      [lit][pet]overlay=x='W/2-w/2+$sway':y='$y':format=auto,noise=alls=7:allf=t,format=yuv420p" \
    -c:v libx264 -preset veryfast -crf 28 -g 25 -movflags +faststart -an "$out"
}

make_demo_clips() {
  local dir="$1" pet body belly action stamp pid failed=0 filming=()
  mkdir -p "$dir"
  stamp="$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-16)"
  [ "$(cat "$dir/.drawn" 2> /dev/null)" = "$stamp" ] && return 0
  for pet in mochi:#e08a3c:#ffe0b8 bean:#7a5ae6:#d8ccff; do
    IFS=: read -r pet body belly <<< "$pet"
    for action in idle walk seat; do
      local pose=stand work="$dir/.draw-$pet-$action"
      [ "$action" = seat ] && pose=sit
      mkdir -p "$work"
      pet_svg "$body" "$belly" open "$pose" > "$work/open.svg"
      pet_svg "$body" "$belly" closed "$pose" > "$work/closed.svg"
      film_pet "$dir/$pet-$action.mp4" "$work" "$action" &
      filming+=($!)
    done
  done
  for pid in "${filming[@]}"; do wait "$pid" || failed=1; done
  rm -rf "$dir"/.draw-*
  [ "$failed" = 0 ] || { echo "making the demo clips failed" >&2; return 1; }
  echo "$stamp" > "$dir/.drawn"
}

#!/usr/bin/env bash
# Download benchmark, one run, side by side: the installer's downloader (zenk_fetch, the
# HttpDownloader on the system's HTTP client) against `curl -o`, both fetching the same file
# from nginx on loopback. Prints wall time per file size (median of ROUNDS alternating runs),
# the speed ratio downloader/curl (target >= 0.9) and the downloader's peak RSS (target
# <= 16 MB, flat in file size). The downloader is timed twice: its transfer (--no-open-wait
# skips the fixed 300 ms pause before it opens the local file) and its whole run.
#   bench/download_bench.sh            # 64 MB and 512 MB
#   SIZES_MB="8 32" ROUNDS=1 bench/download_bench.sh   # a quick smoke
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sizes=${SIZES_MB:-"64 512"}
rounds=${ROUNDS:-3}
fetch=${ZENK_FETCH:-$root/build/native/tests/download/zenk_fetch}

if [ ! -x "$fetch" ]; then
  cmake --preset native >/dev/null
  cmake --build --preset native --target zenk_fetch >/dev/null
fi
for tool in /usr/sbin/nginx curl /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zenk-download-bench.XXXXXX)
chmod 755 "$work"
nginx_cmd=(/usr/sbin/nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf")
cleanup() {
  "${nginx_cmd[@]}" -s stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/www" "$work/temp" "$work/out"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/temp/body;
  proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi;
  uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
"${nginx_cmd[@]}"

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-7s %8s %8s %10s %10s %10s %7s %9s %14s\n' size curl_s zenk_s zenk_run_s curl_MB/s zenk_MB/s ratio ratio_run zenk_peak_RSS
for mb in $sizes; do
  file="$work/www/f$mb.bin"
  head -c $((mb * 1024 * 1024)) /dev/urandom >"$file"
  want=$(md5sum <"$file" | cut -d' ' -f1)
  url="http://127.0.0.1:$port/f$mb.bin"
  curl_times=() zenk_times=() run_times=() rss=0
  for ((i = 0; i < rounds; i++)); do
    rm -f "$work/out/curl.bin" "$work/out/zenk.bin"
    t0=$(now); curl -s -o "$work/out/curl.bin" "$url"; t1=$(now)
    curl_times+=("$(echo "$t1 - $t0" | bc -l)")
    t0=$(now)
    /usr/bin/time -f '%M' -o "$work/rss" "$fetch" --quiet --no-open-wait "127.0.0.1:$port" "/f$mb.bin" "$work/out/zenk.bin"
    t1=$(now)
    zenk_times+=("$(echo "$t1 - $t0" | bc -l)")
    r=$(cat "$work/rss"); [ "$r" -gt "$rss" ] && rss=$r
    [ "$(md5sum <"$work/out/zenk.bin" | cut -d' ' -f1)" = "$want" ] || { echo "MD5 mismatch (zenk, $mb MB)" >&2; exit 1; }
    rm -f "$work/out/zenk.bin"
    t0=$(now)
    /usr/bin/time -f '%M' -o "$work/rss" "$fetch" --quiet "127.0.0.1:$port" "/f$mb.bin" "$work/out/zenk.bin"
    t1=$(now)
    run_times+=("$(echo "$t1 - $t0" | bc -l)")
    r=$(cat "$work/rss"); [ "$r" -gt "$rss" ] && rss=$r
    [ "$(md5sum <"$work/out/zenk.bin" | cut -d' ' -f1)" = "$want" ] || { echo "MD5 mismatch (zenk, $mb MB)" >&2; exit 1; }
    [ "$(md5sum <"$work/out/curl.bin" | cut -d' ' -f1)" = "$want" ] || { echo "MD5 mismatch (curl, $mb MB)" >&2; exit 1; }
  done
  ct=$(printf '%s\n' "${curl_times[@]}" | median)
  zt=$(printf '%s\n' "${zenk_times[@]}" | median)
  rt=$(printf '%s\n' "${run_times[@]}" | median)
  printf '%-7s %8.3f %8.3f %10.3f %10.1f %10.1f %7.2f %9.2f %11.1f MB\n' "${mb}MB" "$ct" "$zt" "$rt" \
    "$(echo "$mb / $ct" | bc -l)" "$(echo "$mb / $zt" | bc -l)" "$(echo "$ct / $zt" | bc -l)" \
    "$(echo "$ct / $rt" | bc -l)" "$(echo "$rss / 1024" | bc -l)"
  rm -f "$file"
done
echo "ratio = curl time / downloader transfer time; ratio_run = the same with the downloader's whole run"
echo "(which includes its fixed 300 ms wait before opening the file); medians of $rounds rounds"

#!/usr/bin/env bash
# The credential store on gnome-keyring: a secret written reads back, is replaced, is deleted;
# an over-long one is refused and leaves the stored one alone; a keyring client sees the entry
# under the program's service, user and label.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

out=$("$E2E_BIN/velk-desk-probe" secrets 2> "$E2E_WORK/secrets.err" | sed -n 's/^DESK //p')
echo "$out" > "$E2E_SHOTS/secrets.json"
expect "the store was set up" test "$(json_get "$out" .setup.ok)" = true
expect "the first secret reads back" test "$(json_get "$out" .readFirst)" = '{"tokenValue":"one","nick":"宠物"}'
expect "a second write replaces it" test "$(json_get "$out" .readSecond)" = "second 秘密"
expect "1,281 code units are refused" test "$(json_get "$out" .writeTooLong.ok)" = false
expect "the refused write left the entry as it was" test "$(json_get "$out" .readAfterTooLong)" = "second 秘密"
expect "1,280 code units are stored whole" test "$(json_get "$out" .limitLength)" = 1280
expect "delete succeeds" test "$(json_get "$out" .remove.ok)" = true
expect "a deleted secret reads as none" test "$(json_get "$out" .readAfterRemove)" = "(none)"
expect "deleting what is gone succeeds" test "$(json_get "$out" .removeAgain.ok)" = true

DESK_PROBE_KEEP_SECRET='kept for secret-tool' "$E2E_BIN/velk-desk-probe" secrets > /dev/null 2>> "$E2E_WORK/secrets.err"
expect "secret-tool finds it by service and user" \
  test "$(secret-tool lookup service com.quorral.velk-orrin user login-credential)" = 'kept for secret-tool'
expect "its label is the user, a dot and the service" bash -c \
  "secret-tool search --all service com.quorral.velk-orrin user login-credential 2>&1 | grep -q '^label = login-credential.com.quorral.velk-orrin$'"

# Without a Secret Service on the bus the store fails with a text and writes nothing anywhere.
before=$(find "$HOME" -type f | sort | md5sum)
out=$(DBUS_SESSION_BUS_ADDRESS="unix:path=$E2E_WORK/no-bus-here" "$E2E_BIN/velk-desk-probe" secrets 2>> "$E2E_WORK/secrets.err" | sed -n 's/^DESK //p')
expect "with no bus the set-up fails with a text" test "$(json_get "$out" .setup.ok)" = false
expect "and a write fails too" test "$(json_get "$out" .writeFirst.ok)" = false
expect "nothing was written in the home folder instead" test "$(find "$HOME" -type f | sort | md5sum)" = "$before"

out=$("$E2E_BIN/velk-desk-probe" secrets-after-failed-setup 2>> "$E2E_WORK/secrets.err" | sed -n 's/^DESK //p')
expect "a failed set-up fails" test "$(json_get "$out" .setup.ok)" = false
expect "it is not tried again once the bus would answer" test "$(json_get "$out" .setupAgain.ok)" = false
expect "so a write fails with the same text" test "$(json_get "$out" .write.error)" = "$(json_get "$out" .setup.error)"
expect "and nothing reached the keyring" test -z "$(secret-tool lookup service com.quorral.velk-orrin user login-credential 2>/dev/null | grep late)"
finish

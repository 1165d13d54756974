#!/usr/bin/env bash
# The guide's shop (docs/writing-an-api.md, built by tests/CMakeLists.txt): its skeleton, then the
# program started on loopback, its documentation accepted, and its four functions called.
#   tests/guide.sh path/to/guide_shop
set -euo pipefail
shop=$1
# shellcheck source=tests/serving.sh
. "$(dirname "$0")/serving.sh"

"$shop" -skeleton | python3 -c '
import json, sys
d = json.load(sys.stdin)
assert sorted(f["Name"] for f in d["Functions"]) == ["add", "countLater", "find", "total"], d
assert [s["Name"] for s in d["Structs"]] == ["Item"], d["Structs"]' || fail "skeleton"

port=$(free_port) admin=$(free_port)
serve "http://127.0.0.1:$port/" "$shop" -addr "127.0.0.1:$port" -admin-addr "127.0.0.1:$admin"
grep -q "^shop: shop, version 1.2.0, listening on 127.0.0.1:$port (public)" "$log" || fail "start-up line"

call() { # function params [header]
  curl -s -H 'Content-Type: application/json' ${3:+-H "$3"} -d "{\"params\": $2}" "http://127.0.0.1:$port/1/shop/$1"
}
item='{"Name": "tea", "Cents": 250, "Tags": null, "Sold": null}'
expect total "$(call total "[[$item, $item]]")" '{"result":500}'
expect "total of none" "$(call total '[]')" '{"result":0}'
expect "find missing" "$(call find '["tea"]')" '{"result":null,"error":{"code":"shop:notFound","message":"no item tea"}}'
expect "add denied" "$(call add "[$item]")" '{"result":null,"error":{"code":"shop:denied","message":"staff only"}}'
expect "add" "$(call add "[$item]" 'Authorization: Bearer staff')" '{"result":null}'
expect find "$(call find '["tea"]')" '{"result":{"Name":"tea","Cents":250,"Tags":null,"Sold":null}}'
expect "internal error" "$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  -H 'Authorization: Bearer staff' -d '{"params": [{"Name": "x", "Cents": -1}]}' "http://127.0.0.1:$port/1/shop/add")" 500
expect countLater "$(call countLater '[20]')" '{"result":1}'
expect "allowed headers" "$(curl -s -D - -o /dev/null -X OPTIONS "http://127.0.0.1:$port/1/shop/add" | tr -d '\r' |
  grep -i '^access-control-allow-headers')" 'Access-Control-Allow-Headers: Content-Type, Authorization'
grep -q '^dazevo_errors_total{api="shop",code="shop:negative",function="add"} 1$' <<<"$(curl -s "http://127.0.0.1:$admin/metrics")" ||
  fail "metrics"
echo "the guide's shop: all checks passed"

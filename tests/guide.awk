# Extracts the code of docs/writing-an-api.md: every ```cpp block, in order, into the file cpp (with
# #line directives pointing into the guide), and the block fenced ```json shop.json into json.
/^```cpp$/ { incpp = 1; printf "#line %d \"%s\"\n", NR + 1, FILENAME > cpp; next }
/^```json shop\.json$/ { injson = 1; next }
/^```$/ { incpp = 0; injson = 0; next }
incpp { print > cpp }
injson { print > json }

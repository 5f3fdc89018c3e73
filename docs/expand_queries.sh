#!/bin/sh
# A doxygen filter of include/hs_constants.h: the QUERY_ constants that it makes of the list in
# hs_codes.def written out one by one, so that the reference shows each with its value.
awk -v list="$(dirname "$1")/hs_codes.def" '
    /^#define HS_QUERY_MINORS/ { macro = 1 }
    macro { macro = /\\$/; next }
    $0 == "#include \"hs_codes.def\"" {
        while ((getline line < list) > 0) {
            if (line !~ /^HS_QUERY_MINORS\([A-Z_]+, [0-9]+\)$/)
                continue
            gsub(/^HS_QUERY_MINORS\(|\)$/, "", line)
            split(line, field, ", ")
            printf "const unsigned char QUERY_%s_REQUEST = %d;\n", field[1], field[2]
            printf "const unsigned char QUERY_%s_RESPONSE = %d;\n", field[1], field[2] + 1
            printf "const unsigned char QUERY_%s_FAILURE = %d;\n", field[1], field[2] + 2
        }
        next
    }
    { print }' "$1"

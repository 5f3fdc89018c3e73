#include "kit.h"

std::string correlatorText(const Header& header) {
    std::string text;
    for (unsigned char c : header.corr) {
        if (c == 0)
            break;
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            text += "\\x" + toHex(&c, 1);
        }
    }
    return text;
}

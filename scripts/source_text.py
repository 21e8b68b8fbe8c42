"""The C++ source as the checks of scripts/ read it."""
import re


def strip_comments(text, blank_strings=False):
    """The text with comments blanked (line breaks kept); the contents of string literals (raw ones
    included) blanked too when asked, characters left as they are."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i)); i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j])); i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i-1].isalnum() or text[i-1] == '_') or text[i-2:i] == "u8"):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c); i += 1; continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            literal = text[i:end]
            if blank_strings:
                literal = 'R"' + "".join(ch if ch == "\n" else " " for ch in literal[2:-1]) + '"'
            out.append(literal); i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c if c == '"' and blank_strings else text[i:j + 1]); i = j + 1
        else:
            out.append(c); i += 1
    return "".join(out)

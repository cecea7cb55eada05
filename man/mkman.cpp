// mkman: makes a manual page from its template, taking the facts that the README
// also states from the README itself, so the two cannot say different things.
//
//   mkman README TEMPLATE OUT VERSION DATE
//
// A template is a man(7) page in which these lines are replaced:
//   @EXIT_STATUS key@   the rows of the README's "## Exit statuses" table whose
//                       program cell names `key`: status, then when
//   @ENVIRONMENT key@   the rows of the "## Environment" table whose last cell
//                       names `key` (* takes every row): variable, then meaning
//   @PCSIM_FORMS@       the README's block of pcsim command forms
// and @VERSION@ and @DATE@ anywhere. A table, block or row that is not found is
// an error: the page is not made.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using lines = std::vector<std::string>;
using row = std::vector<std::string>;

bool read_lines(const std::string& path, lines& out) {
  std::ifstream in(path);
  if (!in) {
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return !in.bad();
}

std::string trim(const std::string& s) {
  std::string::size_type b = s.find_first_not_of(' ');
  std::string::size_type e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The cells of a Markdown table row "| a | b |".
row cells(const std::string& line) {
  row out;
  std::string::size_type p = line.find('|') + 1;
  for (std::string::size_type q; (q = line.find('|', p)) != std::string::npos; p = q + 1) {
    out.push_back(trim(line.substr(p, q - p)));
  }
  return out;
}

// The body rows of the first table after the line HEADING (up to the next
// heading of that level), header and rule left out.
bool table_under(const lines& readme, const std::string& heading, std::vector<row>& out) {
  std::size_t i = 0;
  while (i < readme.size() && readme[i] != heading) {
    i++;
  }
  for (i++; i < readme.size() && !starts_with(readme[i], "## "); i++) {
    if (starts_with(readme[i], "|")) {
      break;
    }
  }
  std::size_t first = i + 2;  // past the header and the |---| rule
  for (i = first; i < readme.size() && starts_with(readme[i], "|"); i++) {
    out.push_back(cells(readme[i]));
  }
  return !out.empty();
}

// One code point of a UTF-8 sequence at s[i], as groff's \[uXXXX].
std::string unicode_escape(const std::string& s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  unsigned long cp = c & (0x3Fu >> more);
  for (int k = 0; k < more && i + 1 < s.size(); k++) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[++i]) & 0x3Fu);
  }
  char text[16];
  std::snprintf(text, sizeof text, "\\[u%04lX]", cp);
  return text;
}

// Markdown text as roff: `code` in bold with its hyphens kept as minus signs
// (so it can be copied), backslashes and non-ASCII characters escaped.
std::string roff(const std::string& md) {
  std::string out;
  bool code = false;
  for (std::size_t i = 0; i < md.size(); i++) {
    char c = md[i];
    if (c == '`') {
      out += code ? "\\fR" : "\\fB\\%";
      code = !code;
    } else if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && code) {
      out += "\\-";
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      out += unicode_escape(md, i);
    } else {
      out += c;
    }
  }
  if (code) {
    out += "\\fR";
  }
  return out;
}

// Roff text as input lines of at most 80 bytes where the words allow, none of
// them taken for a request.
std::string filled(const std::string& text) {
  constexpr std::size_t width = 80;
  std::istringstream words(text);
  std::string out;
  std::string line;
  auto end_line = [&out, &line] {
    if (line[0] == '.' || line[0] == '\'') {
      line = "\\&" + line;
    }
    out += line + "\n";
  };
  for (std::string w; words >> w;) {
    if (!line.empty() && line.size() + 1 + w.size() > width) {
      end_line();
      line.clear();
    }
    line += (line.empty() ? "" : " ") + w;
  }
  if (!line.empty()) {
    end_line();
  }
  return out;
}

std::string strip_code(const std::string& md) {
  std::string out;
  for (char c : md) {
    if (c != '`') {
      out += c;
    }
  }
  return out;
}

// A table cell, which reads as a phrase, as a sentence.
std::string sentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
    text[0] = char(text[0] - 'a' + 'A');
  }
  if (!text.empty() && text.back() != '.') {
    text += '.';
  }
  return text;
}

// A tagged paragraph: the tag in bold, then its text.
void item(std::ostream& out, const std::string& tag, const std::string& text) {
  out << ".TP\n" << filled("\\fB" + roff(strip_code(tag)) + "\\fR") << filled(roff(sentence(text)));
}

bool names(const std::string& cell, const std::string& key) {
  return key == "*" || cell.find("`" + key + "`") != std::string::npos;
}

// A command form such as "pcsim show [COMn]": literal words in bold, the
// arguments (any word with a capital) in italics, brackets plain.
std::string form(const std::string& text) {
  std::istringstream words(text);
  std::string out;
  for (std::string w; words >> w;) {
    std::string::size_type b = w.find_first_not_of('[');
    std::string::size_type e = w.find_last_not_of(']') + 1;
    if (b == std::string::npos || e <= b) {
      out += (out.empty() ? "" : " ") + roff(w);  // brackets alone
      continue;
    }
    std::string core = w.substr(b, e - b);
    bool literal = true;
    for (char c : core) {
      literal = literal && !(c >= 'A' && c <= 'Z');
    }
    out += (out.empty() ? "" : " ") + w.substr(0, b) + (literal ? "\\fB" : "\\fI") + roff(core) +
           "\\fR" + w.substr(e);
  }
  return out;
}

// The first fenced block whose first line is a pcsim command; each line is the
// form, two or more spaces, and what it does.
bool pcsim_forms(const lines& readme, std::ostream& out) {
  for (std::size_t i = 0; i + 1 < readme.size(); i++) {
    if (!starts_with(readme[i], "```") || !starts_with(readme[i + 1], "pcsim ")) {
      continue;
    }
    for (i++; i < readme.size() && !starts_with(readme[i], "```"); i++) {
      std::string::size_type gap = readme[i].find("  ");
      std::string what = gap == std::string::npos ? "" : trim(readme[i].substr(gap));
      out << ".TP\n" << filled(form(readme[i].substr(0, gap))) << filled(roff(sentence(what)));
    }
    return true;
  }
  return false;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::string::size_type p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) {
    s.replace(p, from.size(), to);
  }
}

// The rows of the table under HEADING that name KEY, each an item: in the exit
// statuses the first cell names the programs, in the environment the last.
bool rows(const lines& readme, const std::string& heading, const std::string& key,
          std::ostream& out, std::string& error) {
  std::vector<row> table;
  if (!table_under(readme, heading, table)) {
    error = "no table under \"" + heading + "\"";
    return false;
  }
  bool exits = heading == "## Exit statuses";
  bool any = false;
  for (const row& r : table) {
    if (r.size() < 3) {
      error = "a row of \"" + heading + "\" has fewer than three cells";
      return false;
    }
    if (names(exits ? r[0] : r[2], key)) {
      item(out, exits ? r[1] : r[0], exits ? r[2] : r[1]);
      any = true;
    }
  }
  if (!any) {
    error = "no row of \"" + heading + "\" names `" + key + "`";
  }
  return any;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: mkman README TEMPLATE OUT VERSION DATE\n";
    return 2;
  }
  lines readme;
  lines page;
  if (!read_lines(argv[1], readme) || !read_lines(argv[2], page)) {
    std::cerr << "mkman: cannot read " << argv[1] << " or " << argv[2] << "\n";
    return 1;
  }
  std::ostringstream out;
  std::string error;
  for (std::string line : page) {
    bool ok = true;
    if (starts_with(line, "@EXIT_STATUS ") || starts_with(line, "@ENVIRONMENT ")) {
      std::string key = line.substr(13, line.size() - 14);
      bool exits = starts_with(line, "@EXIT_STATUS ");
      ok = rows(readme, exits ? "## Exit statuses" : "## Environment", key, out, error);
    } else if (line == "@PCSIM_FORMS@") {
      ok = pcsim_forms(readme, out);
      error = "no block of pcsim command forms";
    } else {
      replace_all(line, "@VERSION@", argv[4]);
      replace_all(line, "@DATE@", argv[5]);
      out << line << "\n";
    }
    if (!ok) {
      std::cerr << "mkman: " << argv[2] << ": " << argv[1] << ": " << error << "\n";
      return 1;
    }
  }
  std::ofstream file(argv[3]);
  file << out.str();
  file.close();
  if (!file) {
    std::cerr << "mkman: cannot write " << argv[3] << "\n";
    return 1;
  }
  return 0;
}

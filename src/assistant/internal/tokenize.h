// Cutting a sentence into tokens: quoted phrases stay whole, punctuation around words goes, French
// elisions ("l'archive", "d'environ") become two tokens. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dovrik::assistant {

struct Tok {
  std::string orig;  // as written (quotes normalized, punctuation trimmed); a phrase without quotes
  std::string fold;  // Fold(orig); for the first half of an elision, the elision itself
  bool quoted = false;  // a quoted phrase
  bool used = false;    // taken by a pattern (set only by Matcher::Consume)
};

// The tokens of a sentence, none used. Typographic quotes and apostrophes, ≥ ≤ and no-break spaces
// are first brought to their ASCII forms; text between two double quotes is one quoted token (an
// empty phrase gives none) and an unpaired double quote is dropped.
std::vector<Tok> Tokenize(std::string_view sentence);

// list with the white-space-separated words of text (which holds no double quote) appended as
// unquoted tokens, each trimmed of the punctuation around it; words left empty are skipped.
void AppendWords(std::vector<Tok>& list, std::string_view text);

}  // namespace dovrik::assistant

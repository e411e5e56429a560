// The texts automation shows to people, in English and French: the message table, the language
// choice and the size format. Pure functions (LangFromSettings reads the environment), safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovrik::automation {

// "fr" or "en" for a language text that starts with one of them (after trimming, any case), else
// empty ("auto" included).
std::string NormLang(std::string_view text);

// The language of background texts: the setting general.language, else the first of LC_ALL,
// LC_MESSAGES and LANG that names one, else "en".
std::string LangFromSettings(std::string_view general_language);

using TextArg = std::variant<std::string, int64_t>;

inline TextArg ToTextArg(std::string_view s) { return std::string(s); }
inline TextArg ToTextArg(const std::string& s) { return s; }
inline TextArg ToTextArg(const char* s) { return std::string(s); }
inline TextArg ToTextArg(int64_t n) { return n; }
inline TextArg ToTextArg(int n) { return int64_t{n}; }

// The message under key: French when lang is exactly "fr", else English; its %s and %d take args in
// order. A key missing from the table gives the key itself.
std::string TrArgs(std::string_view lang, std::string_view key, const std::vector<TextArg>& args);

template <class... Args>
std::string tr(std::string_view lang, std::string_view key, Args&&... args) {
  std::vector<TextArg> list;
  (list.push_back(ToTextArg(std::forward<Args>(args))), ...);
  return TrArgs(lang, key, list);
}

// quit, sleep, shutdown or hibernate.
inline bool IsPowerAction(std::string_view action) {
  return action == "quit" || action == "sleep" || action == "shutdown" || action == "hibernate";
}

// The localized name of a power action (quit, sleep, shutdown, hibernate); others as they are.
std::string ActionLabel(std::string_view lang, std::string_view action);

// n bytes for people: "1023 B", "1.5 KB" ("1,5 Ko" in French), at most in TB.
std::string FormatBytes(std::string_view lang, int64_t n);

}  // namespace dovrik::automation

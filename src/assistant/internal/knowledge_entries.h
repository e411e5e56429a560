// The texts of the diagnosis entries, kept apart from the lookups for their size. Each call builds
// a fresh table; the knowledge base calls them once.
#pragma once

#include "assistant/internal/knowledge.h"

namespace dovrik::assistant::internal {

// Every entry but those of failed video downloads.
EntryTable MainEntries();
// The entries of external tools, resuming and quotas (part of MainEntries).
EntryTable ToolAndFileEntries();
// The entries of failed video downloads.
EntryTable MediaEntryTable();

}  // namespace dovrik::assistant::internal

// What the kill sweeps over whole databases share beside the power-cut
// sweeps' helpers: short digests of values and write counting of a
// process's data file system (a folder's or a container's).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/engine/tables/table/PowerCutSweep.h"

namespace engine::table_test {

// A short digest of bytes: their count and a hash.
inline std::string Digest(const void* Data, size_t Size) {
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < Size; ++i) hash = (hash ^ static_cast<const uint8_t*>(Data)[i]) * 1099511628211ull;
  char text[32];
  std::snprintf(text, sizeof text, "%zu/%08x", Size, static_cast<unsigned>(hash ^ (hash >> 32)));
  return text;
}
inline std::string Digest(const AnsiString& Text) { return Digest(Text.data(), Text.size()); }

// The longest memo and blob the sweeps store: long enough for chains of
// several blocks.
inline constexpr int32_t kMaxMemo = 25 * 1024;
inline constexpr int32_t kMaxBlob = 20 * 1024;

// A memo of Length bytes of words and a blob of Length bytes, both made
// from Seed.
inline AnsiString MemoOf(int32_t Length, uint32_t Seed) {
  static const char* const kWords[] = {"amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "heron"};
  std::string text;
  for (uint32_t n = Seed; text.size() < static_cast<size_t>(Length); n = n * 1103515245u + 12345u)
    text += std::string(kWords[(n >> 16) % 8]) + " ";
  text.resize(static_cast<size_t>(Length));
  return text;
}
inline AnsiString BlobOf(int32_t Length, uint32_t Seed) {
  std::string data(static_cast<size_t>(Length), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((Seed + i * 7 + (i >> 9)) & 0xFF);
  return data;
}

// Counts the writes of the process's data file system: a folder's file
// system is put in place before the database opens, a container's writes
// are counted once it is open.
inline void CountFolderWrites(const String& Db, bool SingleFile, TWriteCounter& Counter) {
  if (SingleFile) return;
  auto fs = std::make_unique<TCountingFileSystem>(Counter);
  fs->SetBaseDirectory(Db);
  GetPageManager().AddFileSystem(Db, std::move(fs));
}
inline void CountContainerWrites(TQvlServices& Services, TWriteCounter& Counter) {
  if (auto* container = dynamic_cast<TmkCompoundFileIntf*>(Services.DataFileSystem()))
    container->Impl()->SetWriteHook([&Counter] { Counter.Count(); });
}

// Table Name of S's catalog, opened when it is not open; null when it
// cannot be.
inline TQvlBaseTable* OpenTable(catalog_test::TLocal& S, const String& Name) {
  const int16_t idx = S.Catalog().TryOpenTable(Name, String(), kQvlRightsAccess, true, false);
  return idx > 0 ? dynamic_cast<TQvlBaseTable*>(S.Catalog().GetRelation(idx)) : nullptr;
}

// Lines, each on an indented line of its own: a failure's findings.
inline std::string Lines(const std::vector<std::string>& Lines) {
  std::string text;
  for (const std::string& line : Lines) text += "\n    " + line;
  return text;
}

}  // namespace engine::table_test

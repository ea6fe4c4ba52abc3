// Blob and memo files on a client storage whose page is one block. Chains
// are walked with a record of the blocks seen, so a cycle ends the walk with
// the damage code; sizes and block numbers from the file are checked before
// they are used.
#include "engine/storage/files/QvlBlobFile.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "engine/storage/base/mkMemory.h"
#include "engine/storage/crypto/mkCrypt.h"

namespace engine {

namespace {

using platform::rtl::Exception;

int32_t NextOf(const uint8_t* block) { return TmkMemory::ReadInt32(block, kQvlOfsBlockNext); }

void SetNext(uint8_t* block, int32_t next) {
  TmkMemory::WriteInt32(block, kQvlOfsBlockNext, next);
}

// Blocks met on one chain walk: a block seen twice means a cycle.
class TChainWalk {
 public:
  bool Visit(int32_t blockNo) { return FSeen.insert(blockNo).second; }

 private:
  std::unordered_set<int32_t> FSeen;
};

}  // namespace

// ---------------------------------------------------------------------------
// TQvlBlockedBinaryFile

TQvlBlockedBinaryFile::TQvlBlockedBinaryFile(std::unique_ptr<TQvlClientStorage> storage)
    : TQvlBlockedBinaryFile(std::move(storage), 0) {}

TQvlBlockedBinaryFile::TQvlBlockedBinaryFile(std::unique_ptr<TQvlClientStorage> storage,
                                             int32_t fixedBlockSize)
    : FStorage(std::move(storage)),
      FFixedBlockSize(fixedBlockSize > 0),
      FBlockSize(fixedBlockSize > 0 ? fixedBlockSize : kQvlBlobDefaultBlockSize) {}

TQvlBlockedBinaryFile::~TQvlBlockedBinaryFile() {
  try {
    Close();
  } catch (...) {
    // Destructors never throw.
  }
}

void TQvlBlockedBinaryFile::Assign(const TQvlBlockedBinaryFile& other) {
  FEncryption = other.FEncryption;
  FFixedBlockSize = other.FFixedBlockSize;
  FBlockSize = other.FBlockSize;
  FDamaged = other.FDamaged;
}

void TQvlBlockedBinaryFile::SetBlockSize(int32_t blockSize) {
  if (!FFixedBlockSize) FBlockSize = blockSize;
}

bool TQvlBlockedBinaryFile::IsOpen() const { return FStorage && FStorage->IsOpen() && FPage; }

int64_t TQvlBlockedBinaryFile::FileSize() const { return FStorage->IsOpen() ? FStorage->GetSize() : 0; }

int16_t TQvlBlockedBinaryFile::MarkDamaged() {
  FDamaged = true;
  return DamagedCode();
}

// A block must hold a blob's size field and some data, fit the ciphers when
// encrypted, and be a page size the page cache can map (a divisor or a
// multiple of the tile size).
bool TQvlBlockedBinaryFile::BlockSizeUsable(int32_t blockSize) const {
  if (blockSize < kQvlMinBlockSize || blockSize > kQvlMaxBlockSize) return false;
  if (FEncryption && blockSize > kQvlMaxEncryptedBlockSize) return false;
  const int32_t tileSize = FStorage->FileSystem()->GetPageSize();
  if (tileSize <= 0) return false;
  return blockSize <= tileSize ? tileSize % blockSize == 0 : blockSize % tileSize == 0;
}

// Counts only blocks the file really holds: a damaged last block number must
// not let a size field ask for gigabytes.
int64_t TQvlBlockedBinaryFile::MaxValueBytes() const {
  const int64_t blocks = std::min<int64_t>(FLastBlock, FStorage->GetPageCount() - 1);
  return std::max<int64_t>(blocks, 0) * (FBlockSize - kQvlOfsBlockData);
}

int16_t TQvlBlockedBinaryFile::NewFile() {
  const std::lock_guard use(FUse);
  if (!BlockSizeUsable(FBlockSize)) return kQvlBlockWriteError;
  try {
    Close();
    FStorage->SetPageSize(FBlockSize);
    FStorage->NewStorage();
    FPage = FStorage->CreatePageSite();
    FPage->InitPage(0);
    const std::vector<uint8_t> zeros(static_cast<size_t>(FBlockSize), 0);
    FPage->CopyFrom(zeros.data(), 0, 0, FBlockSize);
    FPage->WriteInt32(kQvlOfsHeaderNextBlock, 1);
    FPage->WriteInt32(kQvlOfsHeaderLastBlock, 0);
    FPage->WriteInt32(kQvlOfsHeaderBlockSize, FBlockSize);
    FStorage->Flush();
    Close();
  } catch (const Exception&) {
    try {
      Close();
    } catch (const Exception&) {
    }
    return kQvlBlockWriteError;
  }
  FNextBlock = 1;
  FLastBlock = 0;
  FDamaged = false;
  return 0;
}

int16_t TQvlBlockedBinaryFile::Open(bool readOnly, bool exclusive) {
  const std::lock_guard use(FUse);
  try {
    Close();
    FStorage->Open(readOnly, exclusive);
    FPage = FStorage->CreatePageSite();
  } catch (const Exception&) {
    try {
      Close();
    } catch (const Exception&) {
    }
    return kQvlBlockReadError;
  }
  if (ReadHeader() < 0) {
    Close();
    return kQvlBlockReadError;
  }
  return 0;
}

void TQvlBlockedBinaryFile::Close() {
  const std::lock_guard use(FUse);
  FFreeTail = 0;
  FPage.reset();
  if (FStorage && FStorage->IsOpen()) FStorage->Close();
  FWorkBlock.clear();
  FTempBlock.clear();
  FCryptBlock.clear();
}

// The pages of one flush reach the file in any order. A header that
// reached it before the blocks it adds (or before the freed blocks that its
// free list leads into) would name blocks the file does not hold as such:
// unless free blocks were handed out since the last flush (whose header
// must go first), the file keeps its header until the blocks are written,
// then gets the new one. Blocks handed out while an undo log keeps their
// images come back with the old header after a kill: until then the old
// header is what the file shows, and a process that opens it meanwhile
// finds it sound.
// With nothing to write, the header stays as the file has it: the cached
// one may be older (another process changed the file since it was read),
// and putting it back would cut off that process's free list.
void TQvlBlockedBinaryFile::Flush() {
  const std::lock_guard use(FUse);
  if (!FStorage->IsOpen() || !FStorage->HasUnwrittenChanges()) return;
  const bool reused = FReusedBlocks;
  FReusedBlocks = false;
  uint8_t stored[8];
  if (reused || !FPage || FStorage->GetReadOnly() || FStorage->Cryptor() != nullptr ||
      FStorage->ReadDirect(0, stored, 8) != 8) {
    FStorage->Flush();
    return;
  }
  FPage->LoadPage(0);
  const int32_t next = FPage->ReadInt32(kQvlOfsHeaderNextBlock);
  const int32_t last = FPage->ReadInt32(kQvlOfsHeaderLastBlock);
  const int32_t storedNext = TmkMemory::ReadInt32(stored, kQvlOfsHeaderNextBlock);
  const int32_t storedLast = TmkMemory::ReadInt32(stored, kQvlOfsHeaderLastBlock);
  if (storedLast >= 0 && storedLast <= last && (storedNext != next || storedLast != last)) {
    FPage->WriteInt32(kQvlOfsHeaderNextBlock, storedNext);
    FPage->WriteInt32(kQvlOfsHeaderLastBlock, storedLast);
    // The cached header is the current one again whatever the flush does.
    try {
      FStorage->Flush();
    } catch (...) {
      FPage->WriteInt32(kQvlOfsHeaderNextBlock, next);
      FPage->WriteInt32(kQvlOfsHeaderLastBlock, last);
      FReusedBlocks = reused;
      throw;
    }
    FPage->WriteInt32(kQvlOfsHeaderNextBlock, next);
    FPage->WriteInt32(kQvlOfsHeaderLastBlock, last);
  }
  FStorage->Flush();
}

void TQvlBlockedBinaryFile::UpdateDir() {
  if (FStorage->IsOpen()) FStorage->UpdateDir();
}

int16_t TQvlBlockedBinaryFile::Undo() {
  const std::lock_guard use(FUse);
  if (!IsOpen()) return kQvlBlockReadError;
  FFreeTail = 0;
  FStorage->Undo();
  return ReadHeader();
}

// The file is judged afresh: what another process (or a recovery that put
// back a dead transaction's pages) changed may have mended what was read as
// damage before.
int16_t TQvlBlockedBinaryFile::Update() {
  const std::lock_guard use(FUse);
  if (!IsOpen()) return kQvlBlockReadError;
  FFreeTail = 0;
  FDamaged = false;
  FStorage->Invalidate();
  return ReadHeader();
}

// Header rules: a memo file's block size is fixed; a blob file's 0 means
// 4096. A block size the file cannot use, a negative last block, a free head
// of 0 (the header itself) or past the file mark the file damaged.
int16_t TQvlBlockedBinaryFile::ReadHeader() {
  if (!IsOpen()) return kQvlBlockReadError;
  int32_t next = 0, last = 0, stored = 0;
  try {
    if (FStorage->GetSize() < kQvlBlockHeaderSize) {
      FNextBlock = 1;
      FLastBlock = 0;
      MarkDamaged();
      return 0;
    }
    FPage->LoadPage(0);
    next = FPage->ReadInt32(kQvlOfsHeaderNextBlock);
    last = FPage->ReadInt32(kQvlOfsHeaderLastBlock);
    stored = FPage->ReadInt32(kQvlOfsHeaderBlockSize);
  } catch (const Exception&) {
    return kQvlBlockReadError;
  }
  FNextBlock = next;
  FLastBlock = last;
  const int32_t blockSize =
      FFixedBlockSize ? FBlockSize : (stored == 0 ? kQvlBlobDefaultBlockSize : stored);
  FBlockSize = blockSize;
  if (!BlockSizeUsable(blockSize)) {
    MarkDamaged();
    return 0;
  }
  try {
    if (FStorage->GetPageSize() != blockSize) FStorage->SetPageSize(blockSize);
  } catch (const Exception&) {
    return kQvlBlockReadError;
  }
  const auto size = static_cast<size_t>(blockSize);
  FWorkBlock.resize(size);
  FTempBlock.resize(size);
  if (last < 0 || next == 0 || int64_t{next} > FStorage->GetPageCount()) MarkDamaged();
  return 0;
}

int16_t TQvlBlockedBinaryFile::WriteHeader() {
  try {
    FPage->LoadPage(0);
    FPage->WriteInt32(kQvlOfsHeaderNextBlock, FNextBlock);
    FPage->WriteInt32(kQvlOfsHeaderLastBlock, FLastBlock);
    FPage->WriteInt32(kQvlOfsHeaderBlockSize, FBlockSize);
  } catch (const Exception&) {
    return kQvlBlockWriteError;
  }
  return 0;
}

int16_t TQvlBlockedBinaryFile::ReadBlock(int32_t blockNo) {
  if (!BlockSizeUsable(FBlockSize) || FWorkBlock.size() != static_cast<size_t>(FBlockSize))
    return MarkDamaged();
  if (!IsDataBlock(blockNo)) return MarkDamaged();
  try {
    FPage->LoadPage(blockNo);
    FPage->CopyTo(0, FWorkBlock.data(), 0, FBlockSize);
  } catch (const Exception&) {
    return kQvlBlockReadError;
  }
  if (FEncryption) FEncryption->DecryptBlock(FWorkBlock.data(), FBlockSize);
  return 0;
}

// The caller's block stays plain; an encrypted copy is stored.
int16_t TQvlBlockedBinaryFile::WriteBlock(int32_t blockNo, const uint8_t* block) {
  const uint8_t* data = block;
  if (FEncryption) {
    FCryptBlock.assign(block, block + FBlockSize);
    FEncryption->EncryptBlock(FCryptBlock.data(), FBlockSize);
    data = FCryptBlock.data();
  }
  try {
    if (blockNo > FLastBlock)
      FPage->InitPage(blockNo);
    else
      FPage->LoadPage(blockNo);
    FPage->CopyFrom(data, 0, 0, FBlockSize);
  } catch (const Exception&) {
    return kQvlBlockWriteError;
  }
  return 0;
}

// Takes the free head when there is one, else appends. A block may only be
// appended right at the file's end, so a header that claims more blocks than
// the file holds cannot stretch the file.
int32_t TQvlBlockedBinaryFile::AllocateBlock(uint8_t* block, bool isLast) {
  const int32_t n = FNextBlock;
  if (n > kQvlMaxBlockNo) return kQvlBlockFileTooLarge;
  const bool freeListEmpty = n < 1 || n > FLastBlock;
  if (freeListEmpty || FAppendOnly) {
    const int64_t appended = int64_t{FLastBlock} + 1;
    if (appended > kQvlMaxBlockNo) return kQvlBlockFileTooLarge;
    if (appended > FStorage->GetPageCount()) return MarkDamaged();
    const auto blockNo = static_cast<int32_t>(appended);
    SetNext(block, isLast ? kQvlEndOfChain : blockNo + 1);
    if (const int16_t r = WriteBlock(blockNo, block); r < 0) return r;
    // A free list that is there stays the head; its end is moved past the
    // appended blocks when the chain is written.
    if (!freeListEmpty && FFreeListEnd == 0) FFreeListEnd = FLastBlock + 1;
    FLastBlock = blockNo;
    if (freeListEmpty) FNextBlock = blockNo + 1;
    FChainBlocks.insert(blockNo);
    return blockNo;
  }
  // A free list that leads back into the chain being written is damaged.
  if (FChainBlocks.contains(n)) return MarkDamaged();
  if (const int16_t r = ReadBlock(n); r < 0) return r;
  const int32_t successor = NextOf(FWorkBlock.data());
  if (successor < 1 || int64_t{successor} > int64_t{FLastBlock} + 1) {
    FNextBlock = FLastBlock + 1;
    return MarkDamaged();
  }
  SetNext(block, isLast ? kQvlEndOfChain : successor);
  if (const int16_t r = WriteBlock(n, block); r < 0) return r;
  FNextBlock = successor;
  if (n == FFreeTail) FFreeTail = 0;
  if (!FImagesKept) FReusedBlocks = true;
  FChainBlocks.insert(n);
  return n;
}

int16_t TQvlBlockedBinaryFile::BeginWrite(int32_t blockIdx) {
  if (!IsOpen()) return kQvlBlockWriteError;
  if (const int16_t r = ReadHeader(); r < 0) return r;
  if (FDamaged) return DamagedCode();
  if (FStorage->GetReadOnly()) return kQvlBlockWriteError;
  FChainBlocks.clear();
  FFreeListEnd = 0;
  if (blockIdx > 0) return FreeBlockChain(blockIdx);
  return 0;
}

int32_t TQvlBlockedBinaryFile::EndWrite(int32_t result) {
  FChainBlocks.clear();
  int16_t r = RelinkFreeListEnd();
  if (const int16_t h = WriteHeader(); r >= 0) r = h;
  return result >= 0 && r < 0 ? r : result;
}

int16_t TQvlBlockedBinaryFile::RelinkFreeListEnd() {
  const int32_t end = FFreeListEnd;
  FFreeListEnd = 0;
  if (end == 0) return 0;
  const int32_t tail = FindFreeListTail(end);
  if (tail < 0) return static_cast<int16_t>(tail);
  SetNext(FWorkBlock.data(), FLastBlock + 1);
  if (const int16_t r = WriteBlock(tail, FWorkBlock.data()); r < 0) return r;
  FFreeTail = tail;
  return 0;
}

// The last block known is tried first: a list that grows and shrinks at
// its head keeps its last block, so a long list is walked once.
int32_t TQvlBlockedBinaryFile::FindFreeListTail(int32_t end) {
  const auto isTail = [&](int32_t n) { return n >= 1 && n < end && NextOf(FWorkBlock.data()) >= end; };
  if (FFreeTail >= 1 && FFreeTail < end && ReadBlock(FFreeTail) == 0 && isTail(FFreeTail)) return FFreeTail;
  TChainWalk walk;
  for (int32_t n = FNextBlock;;) {
    if (n < 1 || n >= end || !walk.Visit(n)) return MarkDamaged();
    if (const int16_t r = ReadBlock(n); r < 0) return r;
    if (isTail(n)) return n;
    n = NextOf(FWorkBlock.data());
  }
}

int32_t TQvlBlockedBinaryFile::FindMarkedChainEnd(int32_t firstBlock) {
  TChainWalk walk;
  int32_t n = firstBlock;
  for (;;) {
    if (!IsDataBlock(n) || !walk.Visit(n)) return MarkDamaged();
    if (const int16_t r = ReadBlock(n); r < 0) return r;
    const int32_t next = NextOf(FWorkBlock.data());
    if (next == kQvlEndOfChain) return n;
    n = next;
  }
}

int16_t TQvlBlockedBinaryFile::FreeBlockChain(int32_t firstBlock) {
  const std::lock_guard use(FUse);
  if (!IsOpen()) return kQvlBlockWriteError;
  if (const int16_t r = ReadHeader(); r < 0) return r;
  if (FDamaged) return DamagedCode();
  if (!IsDataBlock(firstBlock)) return MarkDamaged();
  const int32_t end = FVersion >= kQvlChainEndMarkLevel ? FindMarkedChainEnd(firstBlock)
                                                       : FindValueChainEnd(firstBlock);
  if (end < 0) return static_cast<int16_t>(end);
  if (const int16_t r = ReadBlock(end); r < 0) return r;
  // A chain freed into an empty list becomes the list's last block.
  if (FNextBlock < 1 || FNextBlock > FLastBlock) FFreeTail = end;
  SetNext(FWorkBlock.data(), FNextBlock);
  if (const int16_t r = WriteBlock(end, FWorkBlock.data()); r < 0) return r;
  FNextBlock = firstBlock;
  return WriteHeader();
}

// Only blocks whose next field changes are written. The header goes into
// the file after them: a kill in between leaves the old list, whose blocks
// are all free ones, leading into the new list.
int16_t TQvlBlockedBinaryFile::RebuildFreeList(const TBlobBlockList& blockList) {
  const std::lock_guard use(FUse);
  if (!IsOpen() || FStorage->GetReadOnly()) return kQvlBlockWriteError;
  if (const int16_t r = ReadHeader(); r < 0) return r;
  if (FDamaged) return DamagedCode();
  const auto count = static_cast<int32_t>(std::min<size_t>(blockList.size(), static_cast<size_t>(FLastBlock)));
  std::vector<uint8_t> block(static_cast<size_t>(FBlockSize), 0);
  int32_t next = count + 1;
  int32_t tail = 0;
  for (int32_t n = count; n >= 1; --n) {
    const TBlobBlockListItem& entry = blockList[static_cast<size_t>(n - 1)];
    if (entry.RecordNo > 0) continue;
    if (tail == 0) tail = n;
    if (entry.NextBlockNo != next) {
      SetNext(block.data(), next);
      if (const int16_t r = WriteBlock(n, block.data()); r < 0) return r;
    }
    next = n;
  }
  FLastBlock = count;
  FNextBlock = next;
  FFreeTail = tail;
  return WriteHeader();
}

int16_t TQvlBlockedBinaryFile::Empty() {
  const std::lock_guard use(FUse);
  if (!IsOpen()) return kQvlBlockWriteError;
  if (!BlockSizeUsable(FBlockSize)) return MarkDamaged();
  try {
    if (FStorage->GetPageSize() != FBlockSize) FStorage->SetPageSize(FBlockSize);
    FStorage->SetPageCount(1);
  } catch (const Exception&) {
    return kQvlBlockWriteError;
  }
  FWorkBlock.resize(static_cast<size_t>(FBlockSize));
  FTempBlock.resize(static_cast<size_t>(FBlockSize));
  FNextBlock = 1;
  FLastBlock = 0;
  FFreeTail = 0;
  FDamaged = false;
  return WriteHeader();
}

int32_t TQvlBlockedBinaryFile::CopyFrom(TQvlBlockedBinaryFile& other, int32_t blockIdx) {
  const std::lock_guard use(FUse);
  AnsiString value;
  if (const int16_t r = other.ReadString(blockIdx, value); r < 0) return r;
  return WriteString(0, value);
}

// Blocks 1..count: the file's blocks after the header, but no further than
// the header's last block.
int16_t TQvlBlockedBinaryFile::CreateBlockList(TBlobBlockList& blockList, int32_t& countBlocks,
                                               int32_t& firstFreeBlock) {
  const std::lock_guard use(FUse);
  blockList.clear();
  countBlocks = 0;
  firstFreeBlock = 0;
  if (!IsOpen()) return kQvlBlockReadError;
  if (const int16_t r = ReadHeader(); r < 0) return r;
  if (!BlockSizeUsable(FBlockSize)) return MarkDamaged();
  const int64_t fileBlocks = FStorage->GetSize() / FBlockSize;
  const int64_t count = std::max<int64_t>(0, std::min<int64_t>(fileBlocks - 1, FLastBlock));
  blockList.resize(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    if (const int16_t r = ReadBlock(static_cast<int32_t>(i + 1)); r < 0) {
      blockList.clear();
      blockList.shrink_to_fit();
      return r;
    }
    TBlobBlockListItem& entry = blockList[static_cast<size_t>(i)];
    entry.NextBlockNo = NextOf(FWorkBlock.data());
    entry.RecordNo = 0;
    entry.FieldNo = 0;
    InitBlockListEntry(entry);
  }
  countBlocks = static_cast<int32_t>(count);
  firstFreeBlock = FNextBlock;
  return count < FLastBlock ? 1 : 0;
}

// ---------------------------------------------------------------------------
// TQvlMemoFile

TQvlMemoFile::TQvlMemoFile(std::unique_ptr<TQvlClientStorage> storage)
    : TQvlBlockedBinaryFile(std::move(storage), kQvlMemoBlockSize) {}

namespace {

bool EndsMemo(uint8_t b) { return b == kQvlMemoTerminator || b == kQvlMemoEofMark; }

}  // namespace

void TQvlMemoFile::InitBlockListEntry(TBlobBlockListItem& entry) const {
  entry.BlobSize = -1;
  const uint8_t* block = WorkBlock();
  entry.IsLast = std::any_of(block + kQvlOfsBlockData, block + BlockSize(), EndsMemo);
}

template <class F>
int16_t TQvlMemoFile::WalkText(int32_t blockIdx, F&& take) {
  if (!IsOpen()) return kQvlBlockReadError;
  if (const int16_t r = ReadHeader(); r < 0) return r;
  TChainWalk walk;
  int32_t n = blockIdx;
  for (;;) {
    if (!IsDataBlock(n) || !walk.Visit(n)) return MarkDamaged();
    if (const int16_t r = ReadBlock(n); r < 0) return r;
    const uint8_t* block = WorkBlock();
    for (int32_t i = kQvlOfsBlockData; i < BlockSize(); ++i) {
      if (EndsMemo(block[i]) || !take(block[i])) return 0;
    }
    n = NextOf(block) & kQvlMemoNextMask;
  }
}

int16_t TQvlMemoFile::ReadMemo(int32_t blockIdx, AnsiString& memo, int32_t maxLen,
                               bool supressCrLf) {
  const std::lock_guard use(FUse);
  memo.clear();
  if (blockIdx == 0) return 0;
  const auto limit = maxLen < 0 ? SIZE_MAX : static_cast<size_t>(maxLen);
  const int16_t r = WalkText(blockIdx, [&](uint8_t b) {
    if (memo.size() >= limit) return false;
    if (b == kQvlMemoLineBreak && !supressCrLf) {
      if (limit - memo.size() < 2) return false;  // the pair would pass the limit
      memo += '\r';
      memo += '\n';
    } else if (b == kQvlMemoLineBreak || b == '\n') {
      memo += ' ';
    } else {
      memo += static_cast<char>(b);
    }
    return true;
  });
  if (r < 0) memo.clear();
  return r;
}

int16_t TQvlMemoFile::ReadString(int32_t blockIdx, AnsiString& s) {
  return ReadMemo(blockIdx, s, -1, false);
}

int32_t TQvlMemoFile::CalcMemoLength(int32_t blockIdx) {
  const std::lock_guard use(FUse);
  if (blockIdx == 0) return 0;
  int64_t length = 0;
  const int16_t r = WalkText(blockIdx, [&](uint8_t b) {
    length += b == kQvlMemoLineBreak ? 2 : 1;
    return true;
  });
  if (r < 0) return r;
  return static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX));
}

// LF, CR and CR LF become one byte 13; a terminator 0 follows the text. Each
// block carries B - 4 bytes, so a text that fills its blocks exactly puts
// the terminator alone into one more block.
int32_t TQvlMemoFile::WriteString(int32_t blockIdx, const AnsiString& s) {
  const std::lock_guard use(FUse);
  if (const int16_t r = BeginWrite(blockIdx); r < 0) return r;
  if (s.empty()) return EndWrite(0);
  AnsiString stored;
  stored.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' || c == '\n') {
      stored += static_cast<char>(kQvlMemoLineBreak);
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      stored += c;
    }
  }
  stored += static_cast<char>(kQvlMemoTerminator);
  const auto perBlock = static_cast<size_t>(BlockSize() - kQvlOfsBlockData);
  std::vector<uint8_t>& block = TempBlock();
  int32_t first = 0;
  for (size_t pos = 0; pos < stored.size(); pos += perBlock) {
    const size_t chunk = std::min(perBlock, stored.size() - pos);
    std::fill(block.begin(), block.end(), 0);
    std::memcpy(block.data() + kQvlOfsBlockData, stored.data() + pos, chunk);
    const int32_t written = AllocateBlock(block.data(), pos + chunk >= stored.size());
    if (written < 0) return EndWrite(written);
    if (first == 0) first = written;
  }
  return EndWrite(first);
}

// Below level 5: the chain ends at the first block holding a terminator.
int32_t TQvlMemoFile::FindValueChainEnd(int32_t firstBlock) {
  TChainWalk walk;
  int32_t n = firstBlock;
  for (;;) {
    if (!IsDataBlock(n) || !walk.Visit(n)) return MarkDamaged();
    if (const int16_t r = ReadBlock(n); r < 0) return r;
    const uint8_t* block = WorkBlock();
    if (std::any_of(block + kQvlOfsBlockData, block + BlockSize(), EndsMemo)) return n;
    n = NextOf(block);
  }
}

// The free list walked over a fresh block list: 1 when it holds a block.
int16_t TQvlMemoFile::Check() {
  const std::lock_guard use(FUse);
  TBlobBlockList list;
  int32_t count = 0, freeHead = 0;
  if (const int16_t r = CreateBlockList(list, count, freeHead); r < 0) return r;
  int32_t found = 0;
  for (int32_t n = freeHead; n >= 1 && n <= count;) {
    TBlobBlockListItem& entry = list[static_cast<size_t>(n - 1)];
    if (entry.RecordNo == -1) return MarkDamaged();  // the free list runs in a circle
    entry.RecordNo = -1;
    ++found;
    n = entry.NextBlockNo;
  }
  return found > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// TQvlBlobFile

TQvlBlobFile::TQvlBlobFile(std::unique_ptr<TQvlClientStorage> storage)
    : TQvlBlockedBinaryFile(std::move(storage)) {}

void TQvlBlobFile::InitBlockListEntry(TBlobBlockListItem& entry) const {
  entry.BlobSize = TmkMemory::ReadInt32(WorkBlock(), kQvlOfsBlobSize);
  entry.IsLast = false;
}

// A size the file's blocks could not hold is damage, found before anything
// is allocated for it.
int32_t TQvlBlobFile::ReadFirstBlock(int32_t blockIdx) {
  if (!IsOpen()) return kQvlBlockReadError;
  if (const int16_t r = ReadHeader(); r < 0) return r;
  if (!IsDataBlock(blockIdx)) return MarkDamaged();
  if (const int16_t r = ReadBlock(blockIdx); r < 0) return r;
  const int32_t size = TmkMemory::ReadInt32(WorkBlock(), kQvlOfsBlobSize);
  if (size < 0 || size > MaxValueBytes()) return MarkDamaged();
  return size;
}

int16_t TQvlBlobFile::ReadString(int32_t blockIdx, AnsiString& s) {
  const std::lock_guard use(FUse);
  s.clear();
  if (blockIdx == 0) return 0;
  if (!IsOpen()) return kQvlBlockReadError;
  // A block that cannot be read on the way means a damaged file.
  const int32_t size = ReadFirstBlock(blockIdx);
  if (size < 0) return static_cast<int16_t>(size == kQvlBlockReadError ? MarkDamaged() : size);
  s.resize(static_cast<size_t>(size));
  const int32_t firstPart = BlockSize() - kQvlOfsBlobFirstData;
  const int32_t part = BlockSize() - kQvlOfsBlockData;
  int32_t done = std::min(size, firstPart);
  std::memcpy(s.data(), WorkBlock() + kQvlOfsBlobFirstData, static_cast<size_t>(done));
  TChainWalk walk;
  walk.Visit(blockIdx);
  while (done < size) {
    const int32_t next = NextOf(WorkBlock());
    if (!IsDataBlock(next) || !walk.Visit(next) || ReadBlock(next) < 0) {
      s.clear();
      return MarkDamaged();
    }
    const int32_t chunk = std::min(size - done, part);
    std::memcpy(s.data() + done, WorkBlock() + kQvlOfsBlockData, static_cast<size_t>(chunk));
    done += chunk;
  }
  return 0;
}

int32_t TQvlBlobFile::WriteString(int32_t blockIdx, const AnsiString& s) {
  if (s.size() > static_cast<size_t>(INT32_MAX)) return kQvlBlockFileTooLarge;
  return WriteData(blockIdx, s.data(), static_cast<int32_t>(s.size()));
}

// The first block holds the size and B - 8 bytes, the others B - 4 bytes.
int32_t TQvlBlobFile::WriteData(int32_t blockIdx, const void* data, int32_t size) {
  const std::lock_guard use(FUse);
  if (size < 0 || (size > 0 && data == nullptr)) return kQvlBlockWriteError;
  if (const int16_t r = BeginWrite(blockIdx); r < 0) return r;
  if (size == 0) return EndWrite(0);
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::vector<uint8_t>& block = TempBlock();
  int32_t first = 0;
  int32_t done = 0;
  while (done < size) {
    std::fill(block.begin(), block.end(), 0);
    int32_t offset = kQvlOfsBlockData;
    if (first == 0) {
      TmkMemory::WriteInt32(block.data(), kQvlOfsBlobSize, size);
      offset = kQvlOfsBlobFirstData;
    }
    const int32_t chunk = std::min(size - done, BlockSize() - offset);
    std::memcpy(block.data() + offset, bytes + done, static_cast<size_t>(chunk));
    done += chunk;
    const int32_t written = AllocateBlock(block.data(), done >= size);
    if (written < 0) return EndWrite(written);
    if (first == 0) first = written;
  }
  return EndWrite(first);
}

int32_t TQvlBlobFile::CalcBlobLength(int32_t blockIdx) {
  const std::lock_guard use(FUse);
  if (blockIdx == 0) return 0;
  return ReadFirstBlock(blockIdx);
}

int16_t TQvlBlobFile::ReadBlobType(int32_t blockIdx) {
  const std::lock_guard use(FUse);
  if (blockIdx == 0) return 0;
  const int32_t size = ReadFirstBlock(blockIdx);
  if (size < 0) return static_cast<int16_t>(size);
  if (size < 2) return 0;
  return TmkMemory::ReadInt16(WorkBlock(), kQvlOfsBlobFirstData);
}

// Below level 5: the chain ends at the block that holds the value's last byte.
int32_t TQvlBlobFile::FindValueChainEnd(int32_t firstBlock) {
  const int32_t size = ReadFirstBlock(firstBlock);
  if (size < 0) return size;
  TChainWalk walk;
  walk.Visit(firstBlock);
  int32_t n = firstBlock;
  int64_t remaining = int64_t{size} - (BlockSize() - kQvlOfsBlobFirstData);
  while (remaining > 0) {
    const int32_t next = NextOf(WorkBlock());
    if (!IsDataBlock(next) || !walk.Visit(next)) return MarkDamaged();
    if (const int16_t r = ReadBlock(next); r < 0) return r;
    n = next;
    remaining -= BlockSize() - kQvlOfsBlockData;
  }
  return n;
}

}  // namespace engine

// Blob and memo files: a plain header block 0 and fixed-size data blocks
// chained by a next-block number, each encrypted on its own, with a free list
// of released chains. Memo files keep terminated 8-bit text, blob files a
// byte count and the bytes. Every value read from the file is checked: a
// damaged file gives the file's damage code, never a crash, a hang or a huge
// allocation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "engine/storage/pages/QvlPageMan.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;

class TQvlEncryption;

// Result codes (0 or a block number on success).
inline constexpr int16_t kQvlBlockReadError = -2;
inline constexpr int16_t kQvlBlockWriteError = -3;
inline constexpr int16_t kQvlMemoFileDamaged = -112;
inline constexpr int16_t kQvlBlobFileDamaged = -113;
inline constexpr int16_t kQvlBlockFileTooLarge = -156;

// Block numbers above this are refused (the file would be too large).
inline constexpr int32_t kQvlMaxBlockNo = 0x0FFFFFFF;
// Largest block size a header may give; an encrypted file's blocks are at
// most 65535 bytes, the largest block its ciphers take.
inline constexpr int32_t kQvlMaxBlockSize = 65768;
inline constexpr int32_t kQvlMaxEncryptedBlockSize = 65535;
// Smallest block size this code accepts: a first blob block must carry data.
inline constexpr int32_t kQvlMinBlockSize = 16;
inline constexpr int32_t kQvlMemoBlockSize = 256;
// Block size of a blob file whose header says 0.
inline constexpr int32_t kQvlBlobDefaultBlockSize = 4096;

// Header (block 0, plain).
inline constexpr int32_t kQvlOfsHeaderNextBlock = 0;
inline constexpr int32_t kQvlOfsHeaderLastBlock = 4;
inline constexpr int32_t kQvlOfsHeaderBlockSize = 8;
inline constexpr int32_t kQvlBlockHeaderSize = 12;
// Data blocks: the chain's next block, then memo text / blob size and bytes.
inline constexpr int32_t kQvlOfsBlockNext = 0;
inline constexpr int32_t kQvlOfsBlockData = 4;
inline constexpr int32_t kQvlOfsBlobSize = 4;
inline constexpr int32_t kQvlOfsBlobFirstData = 8;
// Next field of the last block of a chain.
inline constexpr int32_t kQvlEndOfChain = -1;
// Memo bytes: a value ends at the first 0 or 26; line breaks are one 13.
inline constexpr uint8_t kQvlMemoTerminator = 0;
inline constexpr uint8_t kQvlMemoEofMark = 26;
inline constexpr uint8_t kQvlMemoLineBreak = 13;
// Memo readers mask the next field with this.
inline constexpr int32_t kQvlMemoNextMask = 0x0FFFFFFF;
// From this table level on a freed chain ends at the next field -1.
inline constexpr int16_t kQvlChainEndMarkLevel = 5;

// One data block of a file, as the table check sees it (entry i: block i+1).
struct TBlobBlockListItem {
  int32_t BlobSize = 0;     // blob: the block's size field; memo: -1
  int32_t NextBlockNo = 0;  // the block's next field
  int32_t RecordNo = 0;     // filled by the check: -1 free, else the owner record
  int32_t FieldNo = 0;
  bool IsLast = false;      // memo: the block holds a terminator
};
using TBlobBlockList = std::vector<TBlobBlockListItem>;

// The layout shared by blob and memo files. Not thread-safe: used under the
// table's locks.
class TQvlBlockedBinaryFile {
 public:
  // Takes the client storage over; its name is set by the owner.
  explicit TQvlBlockedBinaryFile(std::unique_ptr<TQvlClientStorage> storage);
  virtual ~TQvlBlockedBinaryFile();
  TQvlBlockedBinaryFile(const TQvlBlockedBinaryFile&) = delete;
  TQvlBlockedBinaryFile& operator=(const TQvlBlockedBinaryFile&) = delete;

  // Copies encryption, fixed-size flag, block size and damaged flag.
  void Assign(const TQvlBlockedBinaryFile& other);

  // Creates the file with an empty header and closes it again; -3 on failure
  // (also for a block size the file cannot use).
  int16_t NewFile();
  // Opens the file and reads its header; a bad header marks the file
  // damaged. -2 when the file cannot be opened.
  int16_t Open(bool readOnly, bool exclusive);
  void Close();
  bool IsOpen() const;
  // The storage's own; page-manager errors pass through.
  void Flush();
  void UpdateDir();
  // Drop cached changes (Undo) or what another process changed (Update),
  // then read the header again; 0 or -2.
  int16_t Undo();
  int16_t Update();
  // Shrinks the file to its header: no blocks, no free list.
  int16_t Empty();

  // Reads the value at blockIdx from other and writes it here as a new
  // chain: the new first block, or the error.
  int32_t CopyFrom(TQvlBlockedBinaryFile& other, int32_t blockIdx);
  // One entry per data block that the file holds and the header covers.
  // 0, 1 when the file is shorter than the header says, or a read error.
  int16_t CreateBlockList(TBlobBlockList& blockList, int32_t& countBlocks,
                          int32_t& firstFreeBlock);

  // Frees a value's chain, putting it at the head of the free list.
  virtual int16_t FreeBlockChain(int32_t firstBlock);
  // Makes the blocks of a block list that no record uses (RecordNo 0 or
  // less) the free list, in block order; the header's last block becomes
  // the list's last entry. 0 or an error.
  int16_t RebuildFreeList(const TBlobBlockList& blockList);
  // Fills BlobSize and IsLast from the block in the work buffer.
  virtual void InitBlockListEntry(TBlobBlockListItem& entry) const = 0;
  virtual int16_t ReadString(int32_t blockIdx, AnsiString& s) = 0;
  // Stores s as a new chain, freeing the old one at blockIdx first; the new
  // first block (0 for an empty value) or an error.
  virtual int32_t WriteString(int32_t blockIdx, const AnsiString& s) = 0;
  virtual int16_t Check() = 0;

  // Not owned; null for a plain file.
  TQvlEncryption* Encryption() const { return FEncryption; }
  void SetEncryption(TQvlEncryption* encryption) { FEncryption = encryption; }
  bool FixedBlockSize() const { return FFixedBlockSize; }
  int32_t BlockSize() const { return FBlockSize; }
  // The block size of a new file (fixed files keep theirs).
  void SetBlockSize(int32_t blockSize);
  // The table level; below 5 a chain's end is found by the value's own rule.
  int16_t Version() const { return FVersion; }
  void SetVersion(int16_t version) { FVersion = version; }
  bool Damaged() const { return FDamaged; }
  // New chains take blocks past the last one only, leaving every used and
  // free block in the file as it is; only the free list's last block is
  // linked on to the new end of the file.
  void SetAppendOnly(bool appendOnly) { FAppendOnly = appendOnly; }
  // An undo log keeps the file's pages as they were before it changed them
  // and puts every one back after a kill: free blocks handed out meanwhile
  // need no header in the file ahead of them (see Flush).
  void SetImagesKept(bool imagesKept) { FImagesKept = imagesKept; }
  int64_t FileSize() const;
  int32_t NextBlock() const { return FNextBlock; }
  int32_t LastBlock() const { return FLastBlock; }
  TQvlClientStorage& Storage() const { return *FStorage; }

 protected:
  TQvlBlockedBinaryFile(std::unique_ptr<TQvlClientStorage> storage, int32_t fixedBlockSize);

  // The code this file gives for damaged chains and headers.
  virtual int16_t DamagedCode() const = 0;
  // The damage code, marking the file damaged.
  int16_t MarkDamaged();

  // Reads the header again (at the start of every operation, so that a
  // change by another session of this process is seen); 0 or -2.
  int16_t ReadHeader();
  int16_t WriteHeader();
  // True when blocks of this size can be read and written.
  bool BlockSizeUsable(int32_t blockSize) const;
  // A data block number the header covers: 1..LastBlock.
  bool IsDataBlock(int64_t blockNo) const { return blockNo >= 1 && blockNo <= FLastBlock; }
  // Bytes a value can hold at most: every data block the file holds.
  int64_t MaxValueBytes() const;

  // Block n into FWorkBlock, decrypted; -2 on failure.
  int16_t ReadBlock(int32_t blockNo);
  // Writes the plain block image in block (B bytes) to block n; -3 on failure.
  int16_t WriteBlock(int32_t blockNo, const uint8_t* block);
  // Writes the block image as the next block of a new chain (its next field
  // is set here); the block number written, or an error.
  int32_t AllocateBlock(uint8_t* block, bool isLast);
  // Frees the old chain when blockIdx > 0 and readies the buffers; 0 or an error.
  int16_t BeginWrite(int32_t blockIdx);
  // Writes the header after a chain was written; result unchanged unless
  // the header cannot be written.
  int32_t EndWrite(int32_t result);
  // Follows a chain from firstBlock to the block whose next field is -1;
  // that block's number, or an error.
  int32_t FindMarkedChainEnd(int32_t firstBlock);
  // The chain's end by the value's own rule (tables below level 5).
  virtual int32_t FindValueChainEnd(int32_t firstBlock) = 0;
  // The free list ends with a number past the last block. Blocks appended
  // while it holds blocks would make its end name the first of them: its
  // last block is linked on to the new end. 0 or an error.
  int16_t RelinkFreeListEnd();
  // The free list's last block: the one whose next field is end or more;
  // an error when the list leaves 1..end - 1 or runs in a circle.
  int32_t FindFreeListTail(int32_t end);

  uint8_t* WorkBlock() { return FWorkBlock.data(); }
  const uint8_t* WorkBlock() const { return FWorkBlock.data(); }
  std::vector<uint8_t>& TempBlock() { return FTempBlock; }

  // Held by every operation: a table's unlock thread flushes while the
  // session's thread reads, and a flush that holds the header back puts the
  // stored one into the cached page for a moment (and moves FPage).
  mutable std::recursive_mutex FUse;

 private:
  std::unique_ptr<TQvlClientStorage> FStorage;
  std::unique_ptr<TQvlStoragePageSite> FPage;
  TQvlEncryption* FEncryption = nullptr;
  bool FFixedBlockSize;
  int32_t FBlockSize;
  int16_t FVersion = 6;
  int32_t FNextBlock = 1;
  int32_t FLastBlock = 0;
  bool FDamaged = false;
  bool FAppendOnly = false;
  bool FImagesKept = false;
  // Free blocks were handed out since the last flush, with no undo log
  // keeping their images.
  bool FReusedBlocks = false;
  // The end the free list had before blocks were appended beside it (its
  // last block's next field), 0 when no block was.
  int32_t FFreeListEnd = 0;
  // The free list's last block as last seen, 0 when not known; dropped when
  // another session may have changed the file.
  int32_t FFreeTail = 0;
  std::vector<uint8_t> FWorkBlock;
  std::vector<uint8_t> FTempBlock;
  std::vector<uint8_t> FCryptBlock;  // encrypted copy of a block being written
  // Blocks handed out to the chain being written, so that a cyclic free
  // list cannot hand one out twice.
  std::unordered_set<int32_t> FChainBlocks;
};

// Memo file: 8-bit text ended by byte 0 (or 26); 256-byte blocks.
class TQvlMemoFile : public TQvlBlockedBinaryFile {
 public:
  explicit TQvlMemoFile(std::unique_ptr<TQvlClientStorage> storage);

  void InitBlockListEntry(TBlobBlockListItem& entry) const override;
  // The value without limit, line breaks as CR LF.
  int16_t ReadString(int32_t blockIdx, AnsiString& s) override;
  // LF, CR and CR LF are stored as one byte 13; a terminator follows.
  int32_t WriteString(int32_t blockIdx, const AnsiString& s) override;
  // 1 when the free list holds a block, else 0; or an error.
  int16_t Check() override;

  // At most maxLen characters (negative: no limit); a stored line break
  // gives CR LF, or a blank with supressCrLf; a stored LF gives a blank.
  int16_t ReadMemo(int32_t blockIdx, AnsiString& memo, int32_t maxLen, bool supressCrLf);
  // The length ReadMemo would give without limit (line breaks as two
  // characters); 0 for block 0; or an error.
  int32_t CalcMemoLength(int32_t blockIdx);

 protected:
  int16_t DamagedCode() const override { return kQvlMemoFileDamaged; }
  int32_t FindValueChainEnd(int32_t firstBlock) override;

 private:
  // Walks the chain and hands each stored text byte to take until it
  // returns false or the terminator comes; 0 or an error.
  template <class F>
  int16_t WalkText(int32_t blockIdx, F&& take);
};

// Blob file: a byte count in the first block, then the bytes.
class TQvlBlobFile : public TQvlBlockedBinaryFile {
 public:
  explicit TQvlBlobFile(std::unique_ptr<TQvlClientStorage> storage);

  void InitBlockListEntry(TBlobBlockListItem& entry) const override;
  int16_t ReadString(int32_t blockIdx, AnsiString& s) override;
  int32_t WriteString(int32_t blockIdx, const AnsiString& s) override;
  // Nothing to check of its own: 0.
  int16_t Check() override { return 0; }

  // Stores size bytes of data as a new chain, freeing the old one at
  // blockIdx first; the new first block (0 for size 0) or an error.
  int32_t WriteData(int32_t blockIdx, const void* data, int32_t size);
  // The value's size in bytes, or an error.
  int32_t CalcBlobLength(int32_t blockIdx);
  // The value's first two bytes as Int16, 0 for values shorter than 2.
  int16_t ReadBlobType(int32_t blockIdx);

 protected:
  int16_t DamagedCode() const override { return kQvlBlobFileDamaged; }
  int32_t FindValueChainEnd(int32_t firstBlock) override;

 private:
  // Reads the first block and checks its size field; the size or an error.
  int32_t ReadFirstBlock(int32_t blockIdx);
};

}  // namespace engine

// Block allocator for small fixed-size records.
//
// Entries are handed out from blocks of a fixed number of entries; freed
// entries go to a free list and are reused first. All blocks are released at
// once when the allocator is destroyed. If a block cannot be obtained, the
// error function (if any) is called with "Not enough memory!" and EFailure
// is thrown with that message.
#ifndef CLUSTERING_GRAPHCUT_BLOCK_H
#define CLUSTERING_GRAPHCUT_BLOCK_H

#include <cstdlib>

#include "core/exceptions.h"

template <class T>
class DBlock {
 public:
  DBlock(int blockSize, void (*err)(char*) = nullptr)
      : mBlockSize(blockSize > 0 ? blockSize : 1), mError(err) {}

  ~DBlock() {
    while (mFirst) {
      Block* next = mFirst->next;
      std::free(mFirst);
      mFirst = next;
    }
  }

  DBlock(const DBlock&) = delete;
  DBlock& operator=(const DBlock&) = delete;

  // Returns an uninitialised entry.
  T* New() {
    if (!mFreeList) {
      Block* b = static_cast<Block*>(
          std::malloc(sizeof(Block) + mBlockSize * sizeof(Item)));
      if (!b) {
        if (mError) mError(const_cast<char*>("Not enough memory!"));
        throw EFailure("Not enough memory!", mError != nullptr);
      }
      b->next = mFirst;
      mFirst = b;
      // Chain the new entries into the free list, first entry on top.
      Item* items = reinterpret_cast<Item*>(b + 1);
      for (int k = 0; k < mBlockSize - 1; k++) items[k].nextFree = &items[k + 1];
      items[mBlockSize - 1].nextFree = nullptr;
      mFreeList = items;
    }
    Item* item = mFreeList;
    mFreeList = item->nextFree;
    return &item->value;
  }

  // Returns an entry obtained from New() to the free list.
  void Delete(T* t) {
    Item* item = reinterpret_cast<Item*>(t);
    item->nextFree = mFreeList;
    mFreeList = item;
  }

 private:
  union Item {
    T value;
    Item* nextFree;
  };
  // Block header; its entries follow it in the same allocation.
  struct alignas(Item) Block {
    Block* next;
  };

  int mBlockSize;
  void (*mError)(char*);
  Block* mFirst = nullptr;
  Item* mFreeList = nullptr;
};

#endif  // CLUSTERING_GRAPHCUT_BLOCK_H

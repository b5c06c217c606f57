// zrblocks: storage that grows in blocks that never move, for many small items or texts kept as
//   long as the store: growing copies nothing already held, a held item or text stays where it
//   is (pointers to it stay good, also across a move of the store), and each page of the memory
//   is touched once.
// Threads: one user at a time.
// Errors: add and keep answer null when no memory could be had; the store is unchanged then.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// Items of a trivial type, in blocks of kPerBlock; a new item is left uninitialised.
template <typename T, size_t kPerBlock>
class ZRBlockList {
  public:
    size_t size() const { return count_; }
    T& operator[](size_t index) { return blocks_[index / kPerBlock][index % kPerBlock]; }
    const T& operator[](size_t index) const {
        return blocks_[index / kPerBlock][index % kPerBlock];
    }
    T* add() {
        if (count_ == blocks_.size() * kPerBlock) {
            std::unique_ptr<T[]> block(new (std::nothrow) T[kPerBlock]);
            if (!block) return nullptr;
            blocks_.push_back(std::move(block));
        }
        T* item = &(*this)[count_];
        ++count_;
        return item;
    }
    // Gives the memory back.
    void clear() {
        count_ = 0;
        std::vector<std::unique_ptr<T[]>>().swap(blocks_);
    }

  private:
    size_t count_ = 0;
    std::vector<std::unique_ptr<T[]>> blocks_;
};

// Texts, each kept with a NUL after it, in blocks of kBlock bytes; a longer text gets a block
// of its own.
template <size_t kBlock>
class ZRTextBlocks {
  public:
    const char* keep(const char* text, size_t length) {
        if (length + 1 > kBlock - used_) {
            const size_t size = std::max(kBlock, length + 1);
            std::unique_ptr<char[]> block(new (std::nothrow) char[size]);
            if (!block) return nullptr;
            char* kept = copy(block.get(), text, length);
            if (size > kBlock) {
                // The block being filled stays last.
                blocks_.insert(blocks_.end() - (blocks_.empty() ? 0 : 1), std::move(block));
            } else {
                blocks_.push_back(std::move(block));
                used_ = length + 1;
            }
            return kept;
        }
        char* kept = copy(blocks_.back().get() + used_, text, length);
        used_ += length + 1;
        return kept;
    }
    // Gives the memory back.
    void clear() {
        used_ = kBlock;
        std::vector<std::unique_ptr<char[]>>().swap(blocks_);
    }

  private:
    static char* copy(char* to, const char* text, size_t length) {
        memcpy(to, text, length);
        to[length] = '\0';
        return to;
    }

    size_t used_ = kBlock;  // in the last block
    std::vector<std::unique_ptr<char[]>> blocks_;
};

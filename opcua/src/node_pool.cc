#include "node_pool.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace opcua {

namespace {
constexpr std::size_t kBlockBytes = std::size_t{2} << 20;  // one huge page
// Whole cache lines, so that a node's fields fall on the same lines in every node.
constexpr std::size_t kLine = 64;
constexpr std::size_t kRoom = (sizeof(Node) + kLine - 1) / kLine * kLine;
static_assert(alignof(Node) <= kLine);
static_assert(kRoom <= kBlockBytes);
}  // namespace

NodePool::~NodePool() {
    for (void* block : blocks_) std::free(block);
}

Node* NodePool::make(Node&& node) {
    void* room = nullptr;
    if (!free_.empty()) {
        room = free_.back();
        free_.pop_back();
    } else {
        if (next_ == nullptr || static_cast<std::size_t>(end_ - next_) < kRoom) {
            void* block = std::aligned_alloc(kBlockBytes, kBlockBytes);
            if (!block) throw std::bad_alloc();
            // Only advice: without huge pages the block works the same.
            ::madvise(block, kBlockBytes, MADV_HUGEPAGE);
            blocks_.push_back(block);
            next_ = static_cast<char*>(block);
            end_ = next_ + kBlockBytes;
        }
        room = next_;
        next_ += kRoom;
    }
    return new (room) Node(std::move(node));
}

void NodePool::destroy(Node* node) {
    node->~Node();
    free_.push_back(node);
}

}  // namespace opcua

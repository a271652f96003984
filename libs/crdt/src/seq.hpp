#pragma once
// Ordered sequence of a list or text container (RGA): every element has an
// id and follows its origin element; concurrent inserts after one origin are
// ordered by descending (Lamport, peer). Deleted elements stay as tombstones.
//
// Elements are kept in runs (consecutive ids of one insert that sit next to
// each other), runs in blocks of bounded size whose visible lengths are
// cached, so a position or an id is found without walking every element.

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/value.hpp"

namespace crdt {

// One insert or delete of a sequence, as an import applies it.
struct SeqEdit {
  bool is_delete = false;
  Id id;  // inserts: the first element; deletes: the first target
  Lamport lamport = 0;  // inserts: of the first element
  const std::optional<Id>* origin = nullptr;  // inserts
  std::u32string_view chars;                   // text inserts
  const Value* values = nullptr;               // list inserts
  std::uint32_t len = 0;                       // elements inserted or ids deleted
};

class Seq {
 public:
  explicit Seq(bool is_text) : is_text_(is_text) {}
  // The sequence that applying `edits` in their order to an empty one gives,
  // built in one pass: an element follows its origin, and the elements
  // after one origin go in descending (Lamport, peer) order, each followed
  // by its own followers. nullptr when the edits are not such that this
  // pass is sure to agree with applying them one by one (an origin or a
  // deleted element applied later than its user, an element not later than
  // its origin, two followers of one origin in a tie); forged input only.
  static std::unique_ptr<Seq> build(bool is_text, const std::vector<SeqEdit>& edits);
  bool holds_nothing() const { return runs_.empty(); }
  bool is_text() const { return is_text_; }
  Seq(const Seq&) = delete;
  Seq& operator=(const Seq&) = delete;
  // An independent copy (its blocks and id index are its own).
  std::unique_ptr<Seq> clone() const;

  // Integrates an insert of consecutive ids starting at `id`. An origin the
  // sequence does not hold makes the insert a no-op (only forged input does that).
  void insert_text(Id id, Lamport lamport, const std::optional<Id>& origin, std::u32string_view chars);
  void insert_values(Id id, Lamport lamport, const std::optional<Id>& origin, const ValueList& values);
  // Marks the elements with ids target .. target+len-1 deleted (unknown ones are skipped).
  void remove_ids(Id target, Counter len);

  std::size_t size() const { return visible_; }
  // Id of the visible element at `pos` (pos < size()).
  Id id_at(std::size_t pos) const;
  // The ids of the visible elements [pos, pos+len) as spans (first id, count).
  std::vector<std::pair<Id, Counter>> spans(std::size_t pos, std::size_t len) const;
  const Value* value_at(std::size_t pos) const;

  std::u32string text() const;
  ValueList values() const;

 private:
  struct Block;
  struct Run {
    Id id;
    Lamport lamport = 0;
    std::uint32_t len = 0;
    std::uint32_t content = 0;  // offset into chars_ or values_
    bool deleted = false;
    Block* block = nullptr;
  };
  struct Block {
    std::vector<std::uint32_t> runs;
    std::size_t visible = 0;
    std::size_t index = 0;  // position in blocks_
  };
  struct Cursor {
    Block* block = nullptr;
    std::size_t pos = 0;  // index into block->runs
  };

  // Places the run; false when its origin is unknown.
  bool integrate(Id id, Lamport lamport, const std::optional<Id>& origin, std::uint32_t content,
                 std::uint32_t len);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> locate(const Id& id) const;
  std::uint32_t split(std::uint32_t run, std::uint32_t offset);
  std::pmr::map<Counter, std::uint32_t>& index_of(PeerId peer);
  std::size_t pos_in_block(std::uint32_t run) const;
  bool valid(const Cursor& c) const { return c.block && c.pos < c.block->runs.size(); }
  void advance(Cursor& c) const;
  // Moves a cursor at the end of a block to the start of the next one.
  void normalize(Cursor& c) const;
  void insert_at(Cursor c, std::uint32_t run);
  void maybe_split_block(Block* block);
  // Run and offset of the visible element at `pos`.
  std::pair<std::uint32_t, std::uint32_t> find_visible(std::size_t pos) const;

  bool is_text_;
  std::vector<Run> runs_;
  std::vector<std::unique_ptr<Block>> blocks_;
  // Nodes of the id index come from a pool owned by the sequence: far fewer
  // calls to malloc and better locality than the global heap.
  std::pmr::unsynchronized_pool_resource pool_;
  std::unordered_map<PeerId, std::pmr::map<Counter, std::uint32_t>> by_id_;
  std::u32string chars_;
  ValueList values_;
  std::size_t visible_ = 0;
};

}  // namespace crdt

// The roads of a query: basic (atom indexes), indexed (a watched query's
// members, built on first use), expressions, and the aggregation step.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <memory_resource>

#include "base/log_targets.hpp"
#include "quillet/rights/hierarchy.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/query/engine.hpp"
#include "quillet/query/index_keys.hpp"
#include "quillet/query/matching.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/base/utils.hpp"

namespace quillet {

namespace {

// A set of texts that outlive it, filled once per walk. Texts met in
// strictly ascending byte order, as the subjects of one value's index rows
// come, all differ from each other: they are only listed, in order. The
// first text out of that order moves the list into a hash table, open
// addressing over a table at most half full, so an insert is one hash and a
// short probe with no block of its own. A walk in key order thus never
// touches the table, whose probes miss the cache once the walk is long.
class TextSet {
 public:
  void reserve(std::size_t n) {
    if (ordered_) listed_.reserve(n);
    else if (n * 2 > slots_.size()) rehash(std::bit_ceil(std::max<std::size_t>(n * 2, 16)));
  }
  // Whether the text was new.
  bool insert(std::string_view text) {
    if (text.empty()) {
      if (has_empty_) return false;
      has_empty_ = true;
      ++size_;
      return true;
    }
    if (ordered_) {
      if (listed_.empty() || listed_.back() < text) {
        listed_.push_back(text);
        ++size_;
        return true;
      }
      ordered_ = false;
      const std::size_t wanted = std::max(listed_.capacity(), size_ + 1);
      rehash(std::bit_ceil(std::max<std::size_t>(wanted * 2, 16)));
      std::vector<std::string_view>().swap(listed_);
    }
    reserve(size_ + 1);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(text) & mask;; i = (i + 1) & mask) {
      if (slots_[i].empty()) {
        slots_[i] = text;
        ++size_;
        return true;
      }
      if (slots_[i] == text) return false;
    }
  }
  std::size_t size() const { return size_; }

 private:
  // A table of `capacity` slots holding every text met so far.
  void rehash(std::size_t capacity) {
    std::vector<std::string_view> old(capacity);
    old.swap(slots_);
    const std::size_t mask = capacity - 1;
    auto place = [&](std::string_view text) {
      std::size_t i = std::hash<std::string_view>{}(text) & mask;
      while (!slots_[i].empty()) i = (i + 1) & mask;
      slots_[i] = text;
    };
    for (std::string_view text : old)
      if (!text.empty()) place(text);
    for (std::string_view text : listed_) place(text);
  }

  bool ordered_ = true;
  std::vector<std::string_view> listed_;  // while ordered: every text, ascending
  std::vector<std::string_view> slots_;   // once not: empty views are free slots
  std::size_t size_ = 0;
  bool has_empty_ = false;
};

}  // namespace

// The state of one member walk.
struct QueryIndex::Walk {
  // Copies of the texts read from index keys, and the set below, live here
  // until the walk ends: no heap block per row.
  std::pmr::monotonic_buffer_resource pool;
  std::vector<Subject> subjects;
  std::vector<Resource> resources;
  std::size_t count = 0;
  // Pure identifiers met so far: views into `pool` or into `owned`.
  TextSet seen;
  std::deque<std::string> owned;
  RightsCache rights;
  std::optional<std::string> base;

  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    auto* at = static_cast<char*>(pool.allocate(text.size(), 1));
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }
};

namespace {

bool uses_basic_road(const Query& q) { return !q.sort_by && !q.start_val && !q.end_val && q.filters.empty(); }

std::string label(const ClassExtender& e) { return e.name.value_or("<unnamed>"); }

}  // namespace

Result<QueryResult> QueryIndex::query(QueryHost& host, const Query& q) {
  logging::Span span(detail::library_log(), "query");
  Result<QueryResult> result = !q.expression_filters.empty() ? query_with_expression_filters(host, q)
                               : uses_basic_road(q)           ? query_basic(host, q)
                                                              : query_complex(host, q);
  if (!result) return result;
  if (q.aggregation && !q.aggregation->aggregates.empty()) {
    auto outcomes = compute_aggregation(host, q);
    if (!outcomes) return std::unexpected(outcomes.error());
    result->aggregates = std::move(*outcomes);
  }
  return result;
}

std::vector<Result<IndexAtom>> QueryIndex::candidates_for_query(QueryHost& host, const Query& q) {
  auto base = host.store().get_base_domain();
  if (q.property)
    return query_index::find_in_prop_val_sub_index(host.kv(), *q.property, q.value ? &*q.value : nullptr, base);
  if (q.value) return query_index::find_in_val_prop_sub_index(host.kv(), *q.value, std::nullopt);
  logging::Span span(detail::library_log(), "all_index_atoms");
  std::vector<Result<IndexAtom>> out;
  for (auto& atom : host.all_index_atoms(q.include_external)) out.push_back(std::move(atom));
  return out;
}

QueryIndex::Decision QueryIndex::resolve_query_member(QueryHost& host, const Subject& member, const Query& q,
                                                      bool nested, RightsCache& rights,
                                                      std::optional<Resource>& out) {
  Storelike& store = host.store();
  auto resource = store.get_resource_shallow(member);
  if (!resource) {
    auto read = host.read_extended(member, q.for_agent);
    if (!read) return Decision::Drop;
    if (!nested || !*read) return Decision::Subject;
    out = std::move(**read);
    return Decision::WithResource;
  }
  if (q.for_agent.kind() != ForAgent::Kind::Sudo &&
      !hierarchy::check_rights_cached(store, *resource, q.for_agent, Right::Read, &rights))
    return Decision::Drop;
  if (!nested) return Decision::Subject;
  if (!(member.is_did() && identifiers::identifier_kind(member.to_string()) == IdentifierKind::Commit)) {
    if (auto snapshot = host.crdt_snapshot_bytes(resource->subject().pure_id())) {
      PropVals map = resource->propvals();
      map.insert_or_assign(std::string(urls::CRDT_UPDATE), Value::crdt_doc(std::move(*snapshot)));
      resource = Resource::from_propvals(std::move(map), resource->subject());
    }
  }
  std::optional<std::string> root;
  for (const auto& extender : host.class_extenders()) {
    if (!extender.can_extend(*resource)) continue;
    auto has = extender.resource_has_extender(*resource);
    if (!has) {
      detail::library_log().warn({{"subject", resource->subject().to_string()}, {"extender", label(extender)}},
                                 "query member listed without its extender check: {}", has.error().message);
      continue;
    }
    if (!*has) continue;
    auto scope = extender.check_scope(*resource, root, store);
    if (!scope) {
      detail::library_log().warn({{"subject", resource->subject().to_string()}, {"extender", label(extender)}},
                                 "query member listed without its extender scope check: {}", scope.error().message);
      continue;
    }
    root = scope->second;
    if (!scope->first) continue;
    PropVals map = resource->propvals();
    map.insert_or_assign(std::string(urls::INCOMPLETE), Value::boolean(true));
    resource = Resource::from_propvals(std::move(map), resource->subject());
    break;
  }
  out = std::move(*resource);
  return Decision::WithResource;
}

template <class MakeSubject>
void QueryIndex::take_member(QueryHost& host, const Query& q, Walk& walk, MakeSubject&& make_subject) {
  // The members the caller may read are numbered in walk order; the page is
  // those from `offset` on, up to `limit`, and the count is all of them, so
  // a member is judged alike wherever it falls and every page gives one
  // count. Reading without a rights check (Sudo) admits every member
  // unread, except on the page with its resource, whose read may fail.
  const bool on_page = walk.count >= q.offset && !(q.limit && walk.subjects.size() >= *q.limit);
  const bool nested = on_page && q.include_nested;
  if (q.for_agent.kind() == ForAgent::Kind::Sudo && !nested) {
    ++walk.count;
    if (on_page) walk.subjects.push_back(make_subject());
    return;
  }
  Subject member = make_subject();
  std::optional<Resource> resource;
  const Decision decision = resolve_query_member(host, member, q, nested, walk.rights, resource);
  if (decision == Decision::Drop) return;
  ++walk.count;
  if (!on_page) return;
  walk.subjects.push_back(std::move(member));
  if (decision == Decision::WithResource) walk.resources.push_back(std::move(*resource));
}

Result<QueryResult> QueryIndex::query_basic(QueryHost& host, const Query& q) {
  Walk walk;
  walk.base = host.store().get_base_domain();
  // One candidate: its subject text, and the subject once parsed. The
  // subject is parsed only where the text alone does not settle its kind and
  // identity, and for the members of the page.
  auto visit = [&](std::string_view text, std::optional<Subject> parsed) {
    std::string_view key;
    bool external = false;
    // The member's kind when the text alone settled it.
    std::optional<Subject::Kind> quick_kind;
    if (!parsed) {
      if (auto quick = query_match::quick_subject(text, walk.base)) {
        external = quick->external;
        quick_kind = external ? Subject::Kind::External : Subject::Kind::Did;
        key = text;
      } else {
        parsed = Subject::from_raw(text, walk.base);
      }
    }
    if (parsed) {
      external = parsed->is_external();
      key = walk.owned.emplace_back(parsed->pure_id());
    }
    if (external && !q.include_external) return;
    if (!walk.seen.insert(key)) return;
    take_member(host, q, walk, [&] {
      return quick_kind ? Subject::from_written(key, *quick_kind, walk.base) : Subject::from_raw(key, walk.base);
    });
  };
  if (q.property) {
    // The property's entries, read straight from their keys.
    std::vector<std::string_view> texts;
    std::optional<QuilletError> fault;
    const std::string prefix = query_index::prop_val_sub_prefix(*q.property, q.value ? &*q.value : nullptr);
    auto read = host.kv().visit_prefix_keys(db::Tree::PropValSubIndex, prefix, [&](std::string_view key) {
      // Every key starts with the prefix: its parts are checked on the first key only.
      auto parts = query_index::split_prop_val_sub_key(key, texts.empty() ? 0 : prefix.size());
      if (!parts) fault = std::move(parts.error());
      else texts.push_back(walk.keep(parts->subject));
      return !fault;
    });
    if (!read) return std::unexpected(read.error());
    if (fault) return std::unexpected(std::move(*fault));
    walk.seen.reserve(texts.size());
    walk.subjects.reserve(std::min(texts.size(), q.limit.value_or(texts.size())));
    for (std::string_view text : texts) visit(text, std::nullopt);
  } else {
    for (auto& item : candidates_for_query(host, q)) {
      if (!item) return std::unexpected(item.error());
      const std::string& text = walk.owned.emplace_back(item->subject.to_string());
      visit(text, std::move(item->subject));
    }
  }
  QueryResult out;
  out.subjects = std::move(walk.subjects);
  out.resources = std::move(walk.resources);
  out.count = walk.count;
  return out;
}

Result<QueryResult> QueryIndex::query_sorted_indexed(QueryHost& host, const QueryFilter& filter, const Query& q) {
  logging::Span span(detail::library_log(), "query_sorted_indexed");
  auto id = filter.id();
  if (!id) return std::unexpected(id.error());
  const std::string prefix(reinterpret_cast<const char*>(id->data()), id->size());
  std::string start = prefix;
  if (q.start_val) start += query_index::encode_sort_value(q.start_val);
  std::string end = prefix;
  if (q.end_val) end += query_index::encode_sort_value(q.end_val);
  end += '\xff';

  // A page of a whole query reads its rows up to the page's end only: the
  // rows after it are counted from the query's stored row count, each row
  // one member. That holds when every member is filed under one sort
  // property (a query of value terms alone files a member once per property
  // holding the value, so its rows are read to the end and told apart), and
  // when every row is a member the caller may list: read without a rights
  // check, External subjects included. Otherwise every row is read and
  // judged, so that the count is that of the members the caller may list.
  const bool counted = q.limit && !q.start_val && !q.end_val && q.for_agent.kind() == ForAgent::Kind::Sudo &&
                       q.include_external && !query_match::sort_property_of(filter, {}).empty();
  const std::size_t chunk = counted ? std::max<std::size_t>(q.offset + std::min(*q.limit, SIZE_MAX - q.offset), 1)
                                    : SIZE_MAX;

  Walk walk;
  walk.base = host.store().get_base_domain();
  std::vector<std::string_view> texts;
  std::size_t rows = 0;
  bool ended = false;
  // Rows are read a page's worth at a time; a page short of members that
  // were dropped or met twice reads on after the last key taken.
  while (!ended && !(counted && walk.subjects.size() >= *q.limit)) {
    texts.clear();
    std::optional<QuilletError> fault;
    std::string_view last;
    auto read = host.kv().visit_range_keys(db::Tree::MembersIndexV6, start, end, q.sort_desc, [&](std::string_view key) {
      auto parsed = query_index::parse_members_key(key);
      if (!parsed) {
        fault = std::move(parsed.error());
        return false;
      }
      texts.push_back(walk.keep(parsed->subject));
      if (texts.size() < chunk) return true;
      last = walk.keep(key);
      return false;
    });
    if (!read) return std::unexpected(read.error());
    if (fault) return std::unexpected(std::move(*fault));
    rows += texts.size();
    ended = texts.size() < chunk;
    if (!ended) {
      if (q.sort_desc) {
        end = last;
      } else {
        start = last;
        start += '\0';
      }
    }
    walk.seen.reserve(walk.seen.size() + texts.size());
    for (std::string_view text : texts) {
      if (text.starts_with(identifiers::kLegacyPrefix))
        text = walk.owned.emplace_back(identifiers::canonicalize_scheme(text));
      // The member's identity from its text where that settles it; the
      // subject itself is parsed for the members of the page only.
      std::optional<Subject> parsed_member;
      std::string_view key = text;
      auto quick = query_match::quick_subject(text, walk.base);
      if (!quick) {
        parsed_member = Subject::from_raw(text, walk.base);
        key = walk.owned.emplace_back(parsed_member->pure_id());
      }
      const bool external = parsed_member ? parsed_member->is_external() : quick->external;
      if (external && !q.include_external) continue;
      if (!walk.seen.insert(key)) continue;
      take_member(host, q, walk, [&] {
        return parsed_member ? std::move(*parsed_member)
                             : Subject::from_written(text, external ? Subject::Kind::External : Subject::Kind::Did,
                                                     walk.base);
      });
    }
  }
  if (!ended) {
    auto total = host.kv().count_prefix(db::Tree::MembersIndexV6, prefix);
    if (!total) return std::unexpected(total.error());
    if (*total > rows) walk.count += *total - rows;
  }
  QueryResult out;
  out.subjects = std::move(walk.subjects);
  out.resources = std::move(walk.resources);
  out.count = walk.count;
  return out;
}

std::pair<std::vector<Result<IndexAtom>>, std::optional<std::size_t>> QueryIndex::plan_candidate_iterator(
    QueryHost& host, const Query& q, const QueryFilter& filter) {
  std::optional<std::size_t> chosen;
  std::size_t best = 0;
  for (std::size_t i = 0; i < filter.filters.size(); ++i) {
    const PropVal& term = filter.filters[i];
    if (!term.property) continue;
    const Value* v = term.op == FilterOperator::Equal && term.value ? &*term.value : nullptr;
    std::size_t estimate = estimate_prop_val_count(host.kv(), *term.property, v);
    if (!chosen || estimate < best) {
      chosen = i;
      best = estimate;
    }
  }
  if (!chosen) return {candidates_for_query(host, q), std::nullopt};
  const PropVal& term = filter.filters[*chosen];
  const Value* v = term.op == FilterOperator::Equal && term.value ? &*term.value : nullptr;
  return {query_index::find_in_prop_val_sub_index(host.kv(), *term.property, v, host.store().get_base_domain()),
          chosen};
}

Result<QueryResult> QueryIndex::query_complex(QueryHost& host, const Query& q) {
  auto filter = QueryFilter::try_from_query(q);
  if (!filter) return std::unexpected(filter.error());
  auto encoded = filter->encode();
  if (!encoded) return std::unexpected(encoded.error());
  // A watched query (its row read as absent when the read fails) is read,
  // its members first built again when they were built under another root.
  auto row = host.kv().get(db::Tree::WatchedQueriesV5, *encoded);
  if (row && *row) {
    if (auto kept = keep_members_current(host, q, *filter, **row); !kept) return std::unexpected(kept.error());
    return query_sorted_indexed(host, *filter, q);
  }

  detail::library_log().info({{"filter", filter->debug_string()}}, "Building query index");
  if (auto watched = watch(host, *filter); !watched) return std::unexpected(watched.error());
  if (auto built = build_members(host, q, *filter); !built) return std::unexpected(built.error());
  return query_sorted_indexed(host, *filter, q);
}

Status QueryIndex::keep_members_current(QueryHost& host, const Query& q, const QueryFilter& filter,
                                        std::string_view row) {
  const DriveRoot root = cache_filter_drive_root(host, filter);
  if (row == root.record()) return {};
  detail::library_log().info({{"filter", filter.debug_string()}, {"root", root.record()}},
                             "Building query index again under its drive's root");
  return build_members(host, q, filter);
}

Status QueryIndex::build_members(QueryHost& host, const Query& q, const QueryFilter& filter) {
  const DriveRoot root = cache_filter_drive_root(host, filter);
  auto [candidates, used] = plan_candidate_iterator(host, q, filter);
  auto encoded = filter.encode();
  if (!encoded) return std::unexpected(encoded.error());
  auto id = filter.id();
  if (!id) return std::unexpected(id.error());
  std::vector<db::Operation> ops;
  auto old = host.kv().scan_prefix(db::Tree::MembersIndexV6,
                                   std::string_view(reinterpret_cast<const char*>(id->data()), id->size()));
  while (auto row = old.next()) {
    if (!*row) return std::unexpected(row->error());
    ops.push_back(db::Operation::remove(db::Tree::MembersIndexV6, std::move((*row)->first)));
  }
  std::set<std::string> built;
  for (auto& item : candidates) {
    if (!item) continue;
    auto resource = host.store().get_resource_shallow(item->subject);
    if (!resource) continue;
    if (!query_match::resource_matches_filter(*resource, filter) || !filter_accepts_resource_drive(filter, *resource))
      continue;
    std::string subject = item->subject.to_string();
    std::string sort_key = query_match::sort_key_for(*resource, query_match::sort_property_of(filter, item->property));
    if (auto added = update_indexed_member(filter, subject, sort_key, false, ops); !added)
      return std::unexpected(added.error());
    built.insert(std::move(subject));
  }
  auto missed = cross_check_first_build(host, filter, used, built);
  if (!missed.empty()) {
    std::string missing;
    for (const auto& r : missed) missing += (missing.empty() ? "" : ", ") + r.subject().to_string();
    detail::library_log().warn({{"filter", filter.debug_string()}, {"missing", missing}},
                               "query index build missed members its candidate index did not list; added");
    for (const auto& r : missed) {
      std::string sort_key = query_match::sort_key_for(r, query_match::sort_property_of(filter, ""));
      if (auto added = update_indexed_member(filter, r.subject().to_string(), sort_key, false, ops); !added)
        return std::unexpected(added.error());
    }
  }
  // The row records the root the members were built under, in the same batch.
  ops.push_back(db::Operation::insert(db::Tree::WatchedQueriesV5, std::move(*encoded), root.record()));
  return host.apply_transaction(ops);
}

Result<std::vector<Subject>> QueryIndex::matching_subjects(QueryHost& host, const Query& q) {
  Query inner = q;
  inner.limit.reset();
  inner.offset = 0;
  inner.include_nested = false;
  inner.aggregation.reset();
  inner.expression_filters.clear();
  auto result = uses_basic_road(inner) ? query_basic(host, inner) : query_complex(host, inner);
  if (!result) return std::unexpected(result.error());
  if (q.expression_filters.empty()) return std::move(result->subjects);
  std::vector<Subject> kept;
  for (auto& subject : result->subjects) {
    auto resource = host.store().get_resource_shallow(subject);
    if (resource && expression_filters_accept(q.expression_filters, *resource)) kept.push_back(std::move(subject));
  }
  return kept;
}

Result<QueryResult> QueryIndex::query_with_expression_filters(QueryHost& host, const Query& q) {
  auto subjects = matching_subjects(host, q);
  if (!subjects) return std::unexpected(subjects.error());
  QueryResult out;
  out.count = subjects->size();
  std::size_t from = std::min(q.offset, subjects->size());
  std::size_t to = q.limit ? std::min(subjects->size(), from + std::min(*q.limit, subjects->size())) : subjects->size();
  for (std::size_t i = from; i < to; ++i) {
    if (q.include_nested)
      if (auto resource = host.store().get_resource_shallow((*subjects)[i])) out.resources.push_back(std::move(*resource));
    out.subjects.push_back(std::move((*subjects)[i]));
  }
  return out;
}

Result<std::vector<AggregateOutcome>> QueryIndex::compute_aggregation(QueryHost& host, const Query& q) {
  auto subjects = matching_subjects(host, q);
  if (!subjects) return std::unexpected(subjects.error());
  const Aggregation& aggregation = *q.aggregation;
  aggregate::Aggregator run(aggregation, aggregation.now_ms.value_or(utils::now()));
  for (const auto& subject : *subjects)
    if (auto resource = host.store().get_resource_shallow(subject)) run.add(*resource);
  return run.finish();
}

}  // namespace quillet

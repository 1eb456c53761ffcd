// The compact sorted writer: on the calling thread, or cut into parts that other threads write ahead of
// the sink.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/task.h"
#include "json/compact_json.h"
#include "json/compact_json_internal.h"
#include "json/json_out.h"

namespace orv::json {

using namespace compact;

namespace {

bool isIntegerSyntax(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

// ---- writing ----

class CompactJson::Writer {
  struct Frame {
    const Node* children;
    std::size_t next;
    std::size_t count;
    std::size_t base;  // objects: start of the member order in order_
    std::size_t written;
    const std::vector<bool>* keep;
    bool object;
  };

 public:
  Writer(const CompactJson& doc, JsonOut& out, const WriteOptions& opts) : doc_(doc), names_(*doc.names_), out_(out), opts_(opts) {}

  // Where two writers meet: the first stops before element `element` of the root member at position
  // `member` of the written order (or, with element kWholeMember, before that member); the second
  // starts there.
  static constexpr std::size_t kWholeMember = std::numeric_limits<std::size_t>::max();
  struct Split {
    std::size_t member;
    std::size_t element;
    bool keptBefore = true;  // inside a list: some element before `element` is written
  };

  // Writes the document, or with stop set its part before the split.
  base::Result<> Run(const Split* stop = nullptr) {
    if (stop != nullptr) stopAt(*stop);
    if (auto r = begin(doc_.root_); !r) return r;
    return loop();
  }

  // Writes the part of the document from the split on, up to stop when set.
  base::Result<> RunFrom(const Split& from, const Split* stop = nullptr) {
    if (stop != nullptr) stopAt(*stop);
    const Node& root = doc_.root_;
    const Node* members = doc_.childrenOf(root);
    std::size_t kept = sortMembers(members, doc_.countOf(root));
    bool inside = from.element != kWholeMember;
    frames_.push_back(Frame{members, from.member + (inside ? 1 : 0), kept, 0, 1, nullptr, true});
    if (inside) {
      const Node& list = members[order_[from.member]];
      frames_.push_back(Frame{doc_.childrenOf(list), from.element, doc_.countOf(list), 0,
                              from.keptBefore ? std::size_t{1} : 0, filterFor(list), false});
    }
    return loop();
  }

  // Splits that give each of `parts` writers about as much of the text, in written order, judged by
  // where the root's members and the elements of large lists begin in the input; fewer (none) where the
  // document offers no place, as when the root is not an object.
  std::vector<Split> ChooseSplits(const char* input, std::size_t size, std::size_t parts) {
    std::vector<Split> splits;
    const Node& root = doc_.root_;
    if (kindOf(root.tag) != Kind::kObject || doc_.countOf(root) == 0) return splits;
    const Node* members = doc_.childrenOf(root);
    std::size_t kept = sortMembers(members, doc_.countOf(root));
    std::vector<std::uint32_t> order(order_.begin(), order_.end());
    order_.clear();
    auto firstText = [&](const Node& n) { return textIn(n, input, size); };
    std::vector<std::pair<const char*, std::size_t>> starts;  // input position, position in order
    for (std::size_t j = 0; j < kept; ++j)
      if (const char* p = firstText(members[order[j]])) starts.emplace_back(p, j);
    if (starts.empty()) return splits;
    std::sort(starts.begin(), starts.end());
    std::vector<std::size_t> span(kept, 0);
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const char* end = k + 1 < starts.size() ? starts[k + 1].first : input + size;
      span[starts[k].second] = static_cast<std::size_t>(end - starts[k].first);
    }
    std::size_t total = 0;
    for (std::size_t x : span) total += x;

    // The split where `goal` bytes of the text (in written order) lie before it.
    auto splitAt = [&](std::size_t goal) -> std::optional<Split> {
      std::size_t done = 0;
      for (std::size_t j = 0; j < kept; ++j) {
        if (done + span[j] < goal) {
          done += span[j];
          continue;
        }
        const Node& value = members[order[j]];
        if (kindOf(value.tag) == Kind::kArray && doc_.countOf(value) >= 2) {
          // The first element that begins at least at the goal; elements begin in index order.
          const Node* elements = doc_.childrenOf(value);
          const char* from = firstText(value);
          std::size_t lo = 1, hi = doc_.countOf(value) - 1;
          while (lo < hi) {
            std::size_t mid = lo + (hi - lo) / 2;
            const char* p = firstText(elements[mid]);
            if (p == nullptr) return std::nullopt;
            if (done + static_cast<std::size_t>(p - from) >= goal) {
              hi = mid;
            } else {
              lo = mid + 1;
            }
          }
          return Split{j, lo};
        }
        if (j + 1 < kept) return Split{j + 1, kWholeMember};
        return std::nullopt;
      }
      return std::nullopt;
    };
    // Where a split lies: before every element of a member, or just before one.
    auto place = [](const Split& s) {
      return std::pair(s.member, s.element == kWholeMember ? std::size_t{0} : s.element + 1);
    };
    for (std::size_t k = 1; k < parts; ++k) {
      auto s = splitAt(total / parts * k);
      if (s && (splits.empty() || place(*s) > place(splits.back()))) splits.push_back(*s);
    }
    // Whether a written element precedes each split inside a filtered list, counted once along each list.
    const Split* prev = nullptr;
    for (Split& s : splits) {
      if (s.element == kWholeMember) continue;
      const std::vector<bool>* keep = filterFor(members[order[s.member]]);
      if (keep == nullptr) continue;
      bool same = prev != nullptr && prev->member == s.member;
      std::size_t from = same ? prev->element : 0;
      bool any = same && prev->keptBefore;
      for (std::size_t i = from; !any && i < s.element && i < keep->size(); ++i) any = (*keep)[i];
      s.keptBefore = any;
      prev = &s;
    }
    return splits;
  }

 private:
  base::Result<> loop() {
    while (!frames_.empty()) {
      if (out_.Failed()) return {};
      Frame& f = frames_.back();
      if (stopping_ && stopsHere(f)) return {};
      if (f.next == f.count) {
        out_.Put(f.object ? '}' : ']');
        if (f.object) order_.resize(f.base);
        frames_.pop_back();
        continue;
      }
      const Node* child;
      if (f.object) {
        child = f.children + order_[f.base + f.next];
        ++f.next;
        if (f.written++ > 0) out_.Put(',');
        std::uint32_t id = nameOf(child->tag) - 1;
        out_.Append(names_.written.data() + names_.writtenAt[id], names_.writtenAt[id + 1] - names_.writtenAt[id]);
      } else {
        std::size_t i = f.next++;
        if (f.keep != nullptr && (i >= f.keep->size() || !(*f.keep)[i])) continue;
        child = f.children + i;
        if (f.written++ > 0) out_.Put(',');
      }
      if (auto r = begin(*child); !r) return r;  // f may dangle once begin() pushes
    }
    return {};
  }

  void stopAt(const Split& s) {
    stopping_ = true;
    stop_ = s;
    stopList_ = nullptr;
    if (s.element != kWholeMember) {
      const Node& root = doc_.root_;
      const Node* members = doc_.childrenOf(root);
      sortMembers(members, doc_.countOf(root));
      stopList_ = doc_.childrenOf(members[order_[s.member]]);
      order_.clear();
    }
  }

  bool stopsHere(const Frame& f) const {
    if (stop_.element == kWholeMember) return frames_.size() == 1 && f.next == stop_.member;
    return frames_.size() == 2 && f.children == stopList_ && f.next == stop_.element;
  }

  const std::vector<bool>* filterFor(const Node& list) const {
    for (const ListFilter& f : opts_.Filters)
      if (f.List == &list) return f.Keep;
    return nullptr;
  }

  // Where in the input the first text (string or number) inside n begins; nullptr when none is found
  // within a few steps.
  const char* textIn(const Node& n, const char* input, std::size_t size) const {
    const Node* cur = &n;
    std::vector<std::pair<const Node*, std::size_t>> rest;  // following siblings still to look at
    for (int steps = 0; steps < 256; ++steps) {
      Kind k = kindOf(cur->tag);
      if (k == Kind::kString || k == Kind::kNumber) {
        if ((cur->tag & kOwnBit) == 0 && cur->ref < size) return input + cur->ref;
      } else if ((k == Kind::kArray || k == Kind::kObject) && doc_.countOf(*cur) > 0) {
        const Node* children = doc_.childrenOf(*cur);
        rest.emplace_back(children + 1, doc_.countOf(*cur) - 1);
        cur = children;
        continue;
      }
      while (!rest.empty() && rest.back().second == 0) rest.pop_back();
      if (rest.empty()) return nullptr;
      cur = rest.back().first++;
      --rest.back().second;
    }
    return nullptr;
  }

 private:

  base::Result<> begin(const Node& n) {
    switch (kindOf(n.tag)) {
      case Kind::kNull: out_.Append("null", 4); return {};
      case Kind::kFalse: out_.Append("false", 5); return {};
      case Kind::kTrue: out_.Append("true", 4); return {};
      case Kind::kString: {
        std::string_view text = doc_.textOf(n);
        if ((n.tag & kPlainBit) != 0) {
          // Nothing to escape and still in the input: the quotes around it are there too.
          out_.Append(text.data() - 1, text.size() + 2);
        } else {
          scratch_.clear();
          AppendJsonString(scratch_, text);
          out_.Append(scratch_);
        }
        return {};
      }
      case Kind::kNumber: return number(n);
      case Kind::kArray: {
        std::uint32_t count = doc_.countOf(n);
        if (count == 0) {
          out_.Append("[]", 2);
          return {};
        }
        out_.Put('[');
        frames_.push_back(Frame{doc_.childrenOf(n), 0, count, 0, 0, filterFor(n), false});
        return {};
      }
      case Kind::kObject: {
        std::uint32_t count = doc_.countOf(n);
        if (count == 0) {
          out_.Append("{}", 2);
          return {};
        }
        out_.Put('{');
        std::size_t base = order_.size();
        std::size_t kept = sortMembers(doc_.childrenOf(n), count);
        frames_.push_back(Frame{doc_.childrenOf(n), 0, kept, base, 0, nullptr, true});
        return {};
      }
    }
    return {};
  }

  // Appends the object's member indices to order_ in ascending name order, the last of repeated names
  // only; gives how many.
  std::size_t sortMembers(const Node* children, std::size_t count) {
    keys_.resize(count);
    for (std::size_t i = 0; i < count; ++i)
      keys_[i] = (static_cast<std::uint64_t>(names_.rank[nameOf(children[i].tag) - 1]) << 32) | i;
    if (count <= 16) {
      for (std::size_t i = 1; i < count; ++i) {
        std::uint64_t k = keys_[i];
        std::size_t j = i;
        for (; j > 0 && keys_[j - 1] > k; --j) keys_[j] = keys_[j - 1];
        keys_[j] = k;
      }
    } else {
      std::sort(keys_.begin(), keys_.end());
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 1 < count && (keys_[i] >> 32) == (keys_[i + 1] >> 32)) continue;  // a later one wins
      order_.push_back(static_cast<std::uint32_t>(keys_[i]));
      ++kept;
    }
    return kept;
  }

  base::Result<> number(const Node& n) {
    std::string_view text = doc_.textOf(n);
    if ((n.tag & kPlainBit) != 0) {
      out_.Append(text);
      return {};
    }
    // As a tree of int64, uint64 and double values would hold it.
    scratch_.clear();
    if (isIntegerSyntax(text)) {
      // An int64 if it fits, else a uint64 if it fits, else a double.
      auto asInteger = [&]<class I>(I value) -> std::optional<base::Result<>> {
        auto r = std::from_chars(text.data(), text.data() + text.size(), value);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
        if (opts_.NumbersAsDoubles) {
          // -0 read as a double keeps its sign, which the integer has lost.
          double d = value == 0 && text.front() == '-' ? -0.0 : static_cast<double>(value);
          if (auto w = AppendJsonDouble(scratch_, d); !w) return w;
        } else {
          char buf[24];
          auto t = std::to_chars(buf, buf + sizeof buf, value);
          scratch_.assign(buf, t.ptr);
        }
        out_.Append(scratch_);
        return base::Result<>{};
      };
      if (auto done = asInteger(std::int64_t{0})) return *done;
      if (auto done = asInteger(std::uint64_t{0})) return *done;
    }
    if (auto w = AppendJsonDouble(scratch_, readDouble(text)); !w) return w;
    out_.Append(scratch_);
    return {};
  }

  const CompactJson& doc_;
  const Names& names_;
  JsonOut& out_;
  const WriteOptions& opts_;
  bool stopping_ = false;
  Split stop_{};
  const Node* stopList_ = nullptr;
  std::vector<Frame> frames_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint64_t> keys_;
  std::string scratch_;
};

base::Result<> CompactJson::AppendCompactSorted(std::string& out, const WriteOptions& opts) const {
  auto written = [&]() -> base::Result<> {
    try {
      JsonOut o(out, 4096);
      Writer w(*this, o, opts);
      auto r = w.Run();
      auto f = o.Finish();
      if (!r) return r;
      return f;
    } catch (const std::bad_alloc&) {
      return base::Fail("json: out of memory");
    }
  }();
  return input_.Truncated() ? base::Fail(std::string("json: input: ") + std::string(kInputShrank)) : written;
}

base::Result<> CompactJson::WriteCompactSortedTo(const JsonSink& sink, const WriteOptions& opts) const {
  return CompactJsonInternals::WriteCompactSortedTo(*this, sink, opts, CompactJsonTuning{});
}

base::Result<> CompactJsonInternals::WriteCompactSortedTo(const CompactJson& doc, const JsonSink& sink,
                                                          const CompactJson::WriteOptions& opts,
                                                          const CompactJsonTuning& tuning) {
  return doc.writeSortedTo(sink, opts, tuning);
}

base::Result<> CompactJson::writeSortedTo(const JsonSink& sink, const WriteOptions& opts, const CompactJsonTuning& tuning) const {
  base::Result<> r = writeParts(sink, opts, tuning);
  // Text read from a mapped file's lost pages was zeros, not the file.
  return input_.Truncated() ? base::Fail(std::string("json: input: ") + std::string(kInputShrank)) : r;
}

base::Result<> CompactJson::writeParts(const JsonSink& sink, const WriteOptions& opts, const CompactJsonTuning& tuning) const {
  try {
    std::string buf;
    JsonOut o(buf, &sink, kSinkChunk);
    std::vector<Writer::Split> splits;
    std::size_t threads = static_cast<std::size_t>(std::clamp(opts.Threads, 1, kMaxThreads));
    if (threads > 1 && inputSize_ >= tuning.WriteSplitAtLeast) {
      std::string none;
      JsonOut unused(none, 0);
      Writer w(*this, unused, opts);
      // At least 32 parts per thread: a thread done early takes another, the first part, which this
      // thread waits for before anything reaches the sink, is short, and the text written ahead (a few
      // parts per thread) stays small beside a smaller document.
      std::size_t count = std::max(32 * threads, inputSize_ / std::max<std::size_t>(tuning.PartBytes, 1));
      splits = w.ChooseSplits(input_.Data(), inputSize_, count);
    }
    if (splits.empty()) {
      Writer w(*this, o, opts);
      if (auto r = w.Run(); !r) return r;
      return o.Finish();
    }
    // The parts are written on other threads, each into pieces queued for this thread, which hands them
    // to the sink in order as they come; a piece is held only until its turn. Threads take the parts in
    // order, the next free one the next part, but only while fewer than `ahead` parts are taken and not
    // yet handed on: a thread that races ahead (or one that lags) does not pile up text in memory.
    // The pieces are the writers' buffers themselves, handed over whole and, once written out, handed back
    // through `spare` to be filled again.
    struct Part {
      base::Chan<std::string> pieces{std::numeric_limits<std::size_t>::max()};
      std::optional<base::Error> err;
    };
    std::vector<Part> parts(splits.size() + 1);
    std::size_t partBytes = std::max<std::size_t>(1, inputSize_ / parts.size());
    std::size_t ahead = std::max(threads + 2, std::min(tuning.WriteAhead, inputSize_ / 32) / partBytes);
    std::size_t pieceBytes = std::min(kPartPiece, partBytes + partBytes / 4);
    base::Chan<char> window{ahead};  // one value per part taken and not yet handed on
    base::Chan<std::string> spare{ahead + threads};
    std::atomic<std::size_t> nextPart{0};
    std::atomic<bool> abandon{false};
    auto writeParts = [&] {
      std::string text;
      for (;;) {
        try {
          if (!window.Send(base::Background(), 0)) return;  // closed: all is written, or abandoned
        } catch (const std::bad_alloc&) {
          // Take the part anyway: a part that no thread takes would stall the sink for good.
        }
        std::size_t k = nextPart.fetch_add(1);
        if (k >= parts.size()) return;
        Part& part = parts[k];
        try {
          JsonOut::Take toQueue = [&](std::string& full) -> base::Result<> {
            if (abandon.load(std::memory_order_relaxed)) return base::Fail("json: writing abandoned");
            part.pieces.TrySend(std::move(full));
            full = spare.TryRecv().value_or(std::string());
            return {};
          };
          JsonOut so(text, &toQueue, pieceBytes);
          Writer sw(*this, so, opts);
          auto r = k == 0 ? sw.Run(&splits.front()) : sw.RunFrom(splits[k - 1], k < splits.size() ? &splits[k] : nullptr);
          auto f = so.Finish();
          if (!r) {
            part.err = r.error();
          } else if (!f) {
            part.err = f.error();
          }
        } catch (const std::bad_alloc&) {
          part.err = base::Error("json: out of memory");
        }
        part.pieces.Close();
      }
    };
    std::vector<base::Task> writers;
    base::Defer stopWriters{[&] {
      abandon.store(true, std::memory_order_relaxed);
      window.Close();
      for (base::Task& t : writers) t.Join();
    }};
    for (std::size_t t = 0; t < std::min(threads, parts.size()); ++t) {
      try {
        writers.push_back(base::Go("json-writer", writeParts));
      } catch (const std::system_error&) {
        break;
      }
    }
    if (writers.empty()) {  // no thread could be started: all on this one, straight to the sink
      Writer w(*this, o, opts);
      if (auto r = w.Run(); !r) return r;
      return o.Finish();
    }
    for (Part& part : parts) {
      for (;;) {
        auto piece = part.pieces.Recv(base::Background());
        if (!piece || o.Failed()) break;
        o.Pass(*piece);
        piece->clear();
        spare.TrySend(std::move(*piece));
      }
      if (o.Failed()) return o.Finish();
      // The queue is closed once the part is done: its error, if any, is there to read.
      if (part.err) return base::Fail(*part.err);
      window.TryRecv();
    }
    return o.Finish();
  } catch (const std::bad_alloc&) {
    return base::Fail("json: out of memory");
  }
}

}  // namespace orv::json

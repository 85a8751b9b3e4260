#include "check/names.h"

#include <map>
#include <string>
#include <vector>

#include "check/job_run.h"
#include "config/printcap.h"

namespace {

// A capability's name without "tpfd_" and "=" ("p" for "tpfd_p=").
std::string body_of(const std::string &name) {
  std::string b = lower(name);
  if (b.rfind("tpfd_", 0) == 0) {
    b.erase(0, 5);
  } else if (b.rfind("tpfd", 0) == 0) {
    b.erase(0, 4);
  }
  if (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// The short names of the table's rows, in its order, made once.
const std::vector<std::string> &bodies() {
  static const std::vector<std::string> out = [] {
    std::vector<std::string> b;
    for (const Capability &row : capability_table()) b.push_back(body_of(row.name));
    return b;
  }();
  return out;
}

// The table's row fewest edits away from a name in small letters, and how many (kFar and null
// when none is close). The lint asks this twice for each unknown name (whether it is meant as a
// capability, then which one), so the last answer is kept.
const Capability *closest(const std::string &low, size_t *edits) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const Capability &row : capability_table()) n.emplace_back(row.name);
    return n;
  }();
  static std::string last;
  static const Capability *last_row = nullptr;
  static size_t last_d = kFar;
  static bool known = false;
  if (!known || low != last) {
    last_row = nullptr;
    last_d = kFar;
    for (size_t i = 0; i < names.size(); ++i) {
      const size_t d = distance(low, names[i]);
      if (d < last_d) {
        last_d = d;
        last_row = &capability_table()[i];
      }
    }
    last = low;
    known = true;
  }
  *edits = last_d;
  return last_row;
}

// The known capability nearest to an unknown name: one named by the command line's keyword for
// the same setting, else the longest whose short name begins the unknown one ("tpfd_port=" is
// tpfd_p=), else the one fewest edits away. Null when none is close.
const Capability *nearest(const std::string &name, const std::string &body) {
  static const std::map<std::string, std::string> keyword_names = {
      {"filter", "tpfd_f="},    {"service", "tpfd_s="}, {"phyport", "tpfd_pp="}, {"log", "tpfd_lognm="},
      {"lognm", "tpfd_lognm="}, {"prt", "tpfd_p="},     {"port", "tpfd_p="}};
  auto kw = keyword_names.find(body);
  if (kw != keyword_names.end()) return find_capability(kw->second.c_str());
  const Capability *best = nullptr;
  size_t best_size = 0;
  for (size_t i = 0; i < bodies().size(); ++i) {
    const std::string &b = bodies()[i];
    if (!body.empty() && body.rfind(b, 0) == 0 && (best == nullptr || b.size() > best_size)) {
      best = &capability_table()[i];
      best_size = b.size();
    }
  }
  if (best != nullptr) return best;
  size_t edits = kFar;
  return closest(lower(name), &edits);
}

}  // namespace

std::string not_a_capability(const std::string &name) {
  const std::string body = body_of(name);
  const Capability *near = nearest(name, body);
  if (near == nullptr) return name + " is not a capability";
  std::string t = name + " is not a capability; did you mean " + near->name + " (" + near->setting + ")?";
  for (size_t i = 0; i < bodies().size(); ++i) {
    const Capability &row = capability_table()[i];
    const std::string &b = bodies()[i];
    if (&row != near && b.size() > 1 && body.rfind(b, 0) == 0)
      t += " (" + std::string(row.name) + " is the " + row.setting + ")";
  }
  return t;
}

bool meant_as_capability(const std::string &name) {
  const std::string low = lower(name);
  if (low.rfind("tpfd", 0) == 0) return true;
  size_t edits = kFar;
  closest(low, &edits);
  return edits < kFar;
}

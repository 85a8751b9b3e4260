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

// The known capability nearest to an unknown name: one named by the command line's keyword for
// the same setting, else the longest whose short name begins the unknown one ("tpfd_port=" is
// tpfd_p=), else the one fewest edits away. Null when none is close.
const Capability *nearest(const std::string &name) {
  static const std::map<std::string, std::string> keyword_names = {
      {"filter", "tpfd_f="},    {"service", "tpfd_s="}, {"phyport", "tpfd_pp="}, {"log", "tpfd_lognm="},
      {"lognm", "tpfd_lognm="}, {"prt", "tpfd_p="},     {"port", "tpfd_p="}};
  const std::string body = body_of(name);
  auto kw = keyword_names.find(body);
  if (kw != keyword_names.end()) return find_capability(kw->second.c_str());
  // The short names of the table's rows, made once.
  static const std::vector<std::string> bodies = [] {
    std::vector<std::string> out;
    for (const Capability &row : capability_table()) out.push_back(body_of(row.name));
    return out;
  }();
  const Capability *best = nullptr;
  size_t best_size = 0;
  for (size_t i = 0; i < bodies.size(); ++i) {
    const std::string &b = bodies[i];
    if (!body.empty() && body.rfind(b, 0) == 0 && (best == nullptr || b.size() > best_size)) {
      best = &capability_table()[i];
      best_size = b.size();
    }
  }
  if (best != nullptr) return best;
  size_t best_d = kFar;
  const std::string low = lower(name);
  for (const Capability &row : capability_table()) {
    size_t d = distance(low, row.name);
    if (d < best_d) {
      best_d = d;
      best = &row;
    }
  }
  return best;
}

}  // namespace

std::string not_a_capability(const std::string &name) {
  const Capability *near = nearest(name);
  if (near == nullptr) return name + " is not a capability";
  std::string t = name + " is not a capability; did you mean " + near->name + " (" + near->setting + ")?";
  const std::string body = body_of(name);
  for (const Capability &row : capability_table()) {
    const std::string b = body_of(row.name);
    if (&row != near && b.size() > 1 && body.rfind(b, 0) == 0)
      t += " (" + std::string(row.name) + " is the " + row.setting + ")";
  }
  return t;
}

bool meant_as_capability(const std::string &name) {
  const std::string low = lower(name);
  if (low.rfind("tpfd", 0) == 0) return true;
  for (const Capability &row : capability_table())
    if (distance(low, row.name) < kFar) return true;
  return false;
}

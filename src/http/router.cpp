/*
 * Keeps one tree of path segments per HTTP method and finds a handler by walking it. Handle grows
 * the tree while routes are registered; Match splits a path the same way, tries literals before
 * parameters and backtracks, and Dispatch runs the result or the fallback. SetTarget has to fill
 * the request first, because Dispatch matches on the decoded path without its query.
 */
#include "http/router.h"

#include <optional>
#include <stdexcept>
#include <utility>

namespace vm::http {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;  // the ":name" child
  // Set together with param; a node has a single name, so patterns of one method must agree on it.
  std::string paramName;
  std::optional<Handler> handler;
};

namespace {

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}. Empty segments are kept so that a trailing
// or doubled slash never matches a pattern written without it.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  // Drops the leading slash; callers check first that the path is not empty and starts with one.
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

using ParamList = std::vector<std::pair<std::string_view, std::string_view>>;

// Returns the handler for segs from i on, or null with params as it found them. With
// /devices/orphans and /devices/:id/average, the path /devices/orphans/average first enters the
// literal, finds no child average there, returns, then matches :id as orphans. It is a template
// because Node is private to Router and cannot be named here.
template <typename NodeT>
const Handler* MatchAt(const NodeT& node, const std::vector<std::string_view>& segs, size_t i, ParamList& params) {
  if (i == segs.size()) return node.handler ? &*node.handler : nullptr;
  std::string_view seg = segs[i];
  if (auto it = node.literals.find(seg); it != node.literals.end()) {
    if (const Handler* h = MatchAt(*it->second, segs, i + 1, params)) return h;
  }
  // A parameter stands for one non-empty segment.
  if (node.param && !seg.empty()) {
    params.emplace_back(node.paramName, seg);
    if (const Handler* h = MatchAt(*node.param, segs, i + 1, params)) return h;
    params.pop_back();
  }
  return nullptr;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

void Router::Handle(const std::string& method, std::string_view pattern, Handler h) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::logic_error("route pattern must begin with '/': " + std::string(pattern));
  if (!h) throw std::logic_error("route without handler: " + method + " " + std::string(pattern));
  auto& root = trees_[method];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  for (std::string_view seg : Split(pattern)) {
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (name.empty()) throw std::logic_error("route parameter without name: " + std::string(pattern));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->paramName = name;
      } else if (node->paramName != name) {
        throw std::logic_error("route parameter :" + name + " conflicts with :" + node->paramName + " in " +
                               std::string(pattern));
      }
      node = node->param.get();
    } else {
      auto& child = node->literals[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  // Patterns may share nodes, as /devices and /devices/:id do; only a second handler on the same
  // end node is refused.
  if (node->handler) throw std::logic_error("route registered twice: " + method + " " + std::string(pattern));
  node->handler = std::move(h);
  routes_.push_back(method + " " + std::string(pattern));
}

const Handler* Router::Match(std::string_view method, std::string_view path,
                             std::map<std::string, std::string>* params) const {
  if (path.empty() || path.front() != '/') return nullptr;
  auto tree = trees_.find(method);
  if (tree == trees_.end()) return nullptr;
  auto segs = Split(path);
  ParamList found;
  const Handler* h = MatchAt(*tree->second, segs, 0, found);
  // params stays untouched when nothing matches; a name used twice in one pattern keeps its last
  // value.
  if (h && params) {
    params->clear();
    for (const auto& [k, v] : found) (*params)[std::string(k)] = std::string(v);
  }
  return h;
}

Response Router::Dispatch(Request& req) const {
  if (const Handler* h = Match(req.method, req.path, &req.params)) return (*h)(req);
  if (fallback_) return fallback_(req);
  return Response::Empty(404);
}

void SetTarget(Request& req, std::string target) {
  std::string_view t = target;
  // The absolute form names scheme and authority before the path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.substr(0, scheme.size()) == scheme) {
      t.remove_prefix(scheme.size());
      auto slash = t.find_first_of("/?");
      // A target with a host and then ?x=1 leaves ?x=1 here, so the path is empty and becomes /
      // below.
      t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
      break;
    }
  }
  auto q = t.find('?');
  std::string_view path = t.substr(0, q);
  req.rawQuery = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  req.path = UrlDecode(path, false);
  if (req.path.empty() || req.path.front() != '/') req.path.insert(req.path.begin(), '/');
  // Moved last, because t and path are views into target.
  req.target = std::move(target);
}

}  // namespace vm::http

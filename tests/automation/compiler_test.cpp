/*
 * Compiles small flows written as JSON and checks the nodes, transitions, start node, errors and
 * console lines that come out. Flow decodes the JSON into a definition, and CompileWith compiles
 * it with a registry of stub blocks while capturing standard output. The registry records each
 * factory call, which shows how far a failed compile got; the record only grows, so every compile
 * starts with a fresh registry. The last test skips the compiler and fills a node's transitions by
 * hand to check the lookup of the next node.
 */
#include "automation/compiler.h"

#include <gtest/gtest.h>

#include <set>

namespace vm::automation {
namespace {

// A block that only remembers which node made it.
class TestBlock : public BlockExecutor {
 public:
  explicit TestBlock(std::string nodeId) : NodeID(std::move(nodeId)) {}
  // Lets a test prove that a node was given the block made for it and not that of another node.
  std::string NodeID;
  Result<BlockOutcome> Execute(std::stop_token, EngineContext&) override { return BlockOutcome{}; }
  Status Validate() const override { return {}; }
};

// The block types of the tests; "BROKEN" refuses its parameters like a real factory does.
struct TestRegistry {
  BlockRegistry registry;
  std::vector<std::string> made;  // node ids in the order their blocks were made

  // The factories hold a pointer to this object, so it must stay where it was built: the factories
  // of a copy would still write to the first object's list.
  TestRegistry() {
    // "SOUND" and "Start" must stay out of this list, because the failure tests use them as
    // unknown types.
    for (const char* type : {"START", "END", "LOG", "IF", "GOTO", "FLOW_CONTROL", "WAIT"}) {
      registry.Register(type, [this](const Node& n) -> Result<std::shared_ptr<BlockExecutor>> {
        made.push_back(n.ID);
        return std::shared_ptr<BlockExecutor>(std::make_shared<TestBlock>(n.ID));
      });
    }
    registry.Register("BROKEN", [this](const Node& n) -> Result<std::shared_ptr<BlockExecutor>> {
      // Recorded before the refusal, so the list counts factory calls, not blocks that were
      // successfully made.
      made.push_back(n.ID);
      return Error::Wrap("invalid params for WAIT block: ", Error("unexpected end of JSON input"));
    });
  }
};

// The id and name are fixed, and the test of copied fields expects exactly these. JSON that cannot
// be decoded is recorded as a test failure and gives an empty definition, so the calling test
// carries on with no nodes.
FlowDefinition Flow(const char* nodes, const char* edges = "[]") {
  Result<FlowDefinition> f = DecodeFlowDefinition(json::Value{
      {"id", "flow-1"}, {"name", "Test flow"}, {"nodes", json::Parse(nodes)}, {"edges", json::Parse(edges)}});
  EXPECT_TRUE(f.ok()) << f.error().Message();
  return f.ok() ? *f : FlowDefinition{};
}

struct Compiled {
  Result<ExecutableFlow> flow;
  std::string console;
};

Compiled CompileWith(TestRegistry& reg, const FlowDefinition& def) {
  ::testing::internal::CaptureStdout();
  // Compiled into a local first, so that everything the compiler prints has been written before
  // the captured text is fetched. GoogleTest allows one capture of standard output at a time, so
  // nothing may return between the start of the capture and its end.
  Result<ExecutableFlow> flow = Compiler(reg.registry).Compile(&def);
  return {std::move(flow), ::testing::internal::GetCapturedStdout()};
}

using Transitions = std::map<std::string, std::string>;

TEST(Compiler, NoDefinition) {
  TestRegistry reg;
  // A null definition must come back as an error and not be dereferenced.
  Result<ExecutableFlow> flow = Compiler(reg.registry).Compile(nullptr);
  ASSERT_FALSE(flow.ok());
  EXPECT_EQ(flow.error().Message(), "flow definition is nil");
}

// The first block that cannot be made ends the compile: with "b" unknown, only "a" reaches a
// factory and "c" is never tried.
TEST(Compiler, ABlockThatCannotBeMadeFailsTheCompileAtOnce) {
  struct Case {
    const char* name;
    const char* nodes;
    // The whole text, with the node id put in front of what the registry or the factory reported.
    std::string message;
    // The text of the wrapped error alone, without the "create block ... failed: " prefix.
    std::string cause;
    std::vector<std::string> made;
  };
  const std::vector<Case> cases = {
      {"unregistered type",
       R"([{"id": "a", "type": "START"}, {"id": "b", "type": "SOUND"}, {"id": "c", "type": "END"}])",
       "create block b failed: unknown block type: SOUND",
       "unknown block type: SOUND",
       {"a"}},
      {"type names are case-sensitive",
       R"([{"id": "s", "type": "Start"}])",
       "create block s failed: unknown block type: Start",
       "unknown block type: Start",
       {}},
      {"factory refuses",
       R"([{"id": "w", "type": "BROKEN"}, {"id": "x", "type": "END"}])",
       "create block w failed: invalid params for WAIT block: unexpected end of JSON input",
       "invalid params for WAIT block: unexpected end of JSON input",
       {"w"}},
  };
  for (const auto& c : cases) {
    // A registry per case, since the ids made in one case would otherwise show up in the next.
    TestRegistry reg;
    Compiled out = CompileWith(reg, Flow(c.nodes));
    ASSERT_FALSE(out.flow.ok()) << c.name;
    EXPECT_EQ(out.flow.error().Message(), c.message) << c.name;
    ASSERT_NE(out.flow.error().Cause(), nullptr) << c.name;
    EXPECT_EQ(out.flow.error().Cause()->Message(), c.cause) << c.name;
    EXPECT_EQ(reg.made, c.made) << c.name;
  }
}

struct WiringCase {
  const char* name;
  const char* nodes;
  const char* edges;
  std::map<std::string, Transitions> want;  // node id to its transitions
  // The complete captured output, so an extra line fails a case just as a missing one does.
  std::string console;
};

// Edges give a node its transitions, and parameters can then override single handles: a jump
// policy replaces "error" and a goto target replaces "default". For example, g has edges to b for
// "default" and "x" and the target label c; it ends with "default" to c and keeps "x" to b.
TEST(Compiler, WiresTransitions) {
  const char* three = R"([{"id": "a", "type": "LOG"}, {"id": "b", "type": "LOG"}, {"id": "c", "type": "LOG"}])";
  // A parameter target that names no node leaves the edge of that handle in place; a goto reports
  // this on the console, a jump policy does not. The first label that is set decides, even when it
  // leads nowhere: with errorLabel "x" and errorTargetLabel "b", no error transition is made,
  // though b exists. The policy names are case-sensitive, so "jump" wires nothing.
  const std::vector<WiringCase> cases = {
      {"edge without handle is the default",
       three,
       R"([{"source": "a", "target": "b"}])",
       {{"a", {{"default", "b"}}}, {"b", {}}, {"c", {}}},
       ""},
      {"later edge of the same handle wins",
       three,
       R"([{"source": "a", "target": "b", "sourceHandle": "true"}, {"source": "a", "target": "c", "sourceHandle": "true"},
           {"source": "a", "target": "b"}])",
       {{"a", {{"true", "c"}, {"default", "b"}}}, {"b", {}}, {"c", {}}},
       ""},
      {"edges to or from unknown nodes are skipped",
       three,
       R"([{"source": "a", "target": "zz"}, {"source": "zz", "target": "a"}, {"source": "b", "target": "a"}])",
       {{"a", {}}, {"b", {{"default", "a"}}}, {"c", {}}},
       ""},
      {"jump policy wires the error target over an error edge",
       R"([{"id": "a", "type": "LOG", "params": {"onFailure": "JUMP", "errorLabel": "c"}},
           {"id": "b", "type": "LOG"}, {"id": "c", "type": "LOG"}])",
       R"([{"source": "a", "target": "b", "sourceHandle": "error"}])",
       {{"a", {{"error", "c"}}}, {"b", {}}, {"c", {}}},
       ""},
      {"goto label policy too",
       R"([{"id": "a", "type": "LOG", "params": {"onFailure": "GOTO_LABEL", "errorLabel": "b"}}, {"id": "b", "type": "LOG"}])",
       "[]",
       {{"a", {{"error", "b"}}}, {"b", {}}},
       ""},
      {"jump to a missing node keeps the error edge",
       R"([{"id": "a", "type": "LOG", "params": {"onFailure": "JUMP", "errorLabel": "nowhere"}},
           {"id": "b", "type": "LOG"}])",
       R"([{"source": "a", "target": "b", "sourceHandle": "error"}])",
       {{"a", {{"error", "b"}}}, {"b", {}}},
       ""},
      {"jump to a missing node adds nothing",
       R"([{"id": "a", "type": "LOG", "params": {"onFailure": "JUMP", "errorLabel": "nowhere"}}])",
       "[]",
       {{"a", {}}},
       ""},
      {"error target label when the error label is empty",
       R"([{"id": "a", "type": "LOG", "params": {"onFailure": "JUMP", "errorTargetLabel": "b"}}, {"id": "b", "type": "LOG"}])",
       "[]",
       {{"a", {{"error", "b"}}}, {"b", {}}},
       ""},
      {"error target label ignored beside an error label",
       R"([{"id": "a", "type": "LOG", "params": {"onFailure": "JUMP", "errorLabel": "x", "errorTargetLabel": "b"}},
           {"id": "b", "type": "LOG"}])",
       "[]",
       {{"a", {}}, {"b", {}}},
       ""},
      {"other policies wire no error target",
       R"([{"id": "a", "type": "LOG", "params": {"onFailure": "jump", "errorLabel": "b"}},
           {"id": "c", "type": "LOG", "params": {"onFailure": "CONTINUE", "errorLabel": "b"}},
           {"id": "b", "type": "LOG"}])",
       "[]",
       {{"a", {}}, {"b", {}}, {"c", {}}},
       ""},
      {"goto target replaces the default edge",
       R"([{"id": "g", "type": "GOTO", "params": {"targetLabel": "c"}}, {"id": "b", "type": "LOG"},
           {"id": "c", "type": "LOG"}])",
       R"([{"source": "g", "target": "b"}, {"source": "g", "target": "b", "sourceHandle": "x"}])",
       {{"g", {{"default", "c"}, {"x", "b"}}}, {"b", {}}, {"c", {}}},
       "[Compiler] Wired GOTO g -> c\n"},
      {"missing goto target keeps the default edge",
       R"([{"id": "g", "type": "GOTO", "params": {"targetLabel": "nowhere"}}, {"id": "b", "type": "LOG"}])",
       R"([{"source": "g", "target": "b"}])",
       {{"g", {{"default", "b"}}}, {"b", {}}},
       "[Compiler] Warning: GOTO target nowhere not found for node g\n"},
      {"loop id when the target label is empty",
       R"([{"id": "f", "type": "FLOW_CONTROL", "params": {"targetLabel": "", "targetLoopId": "b"}},
           {"id": "b", "type": "LOG"}])",
       "[]",
       {{"f", {{"default", "b"}}}, {"b", {}}},
       "[Compiler] Wired FLOW_CONTROL f -> b\n"},
      {"target label wins over the loop id",
       R"([{"id": "f", "type": "FLOW_CONTROL", "params": {"targetLabel": "nowhere", "targetLoopId": "b"}},
           {"id": "b", "type": "LOG"}])",
       "[]",
       {{"f", {}}, {"b", {}}},
       "[Compiler] Warning: FLOW_CONTROL target nowhere not found for node f\n"},
      {"goto without a target says nothing",
       R"([{"id": "g", "type": "GOTO"}, {"id": "b", "type": "LOG"}])",
       R"([{"source": "g", "target": "b"}])",
       {{"g", {{"default", "b"}}}, {"b", {}}},
       ""},
      {"only the two jump types are wired",
       R"([{"id": "l", "type": "LOG", "params": {"targetLabel": "b"}}, {"id": "b", "type": "LOG"}])",
       "[]",
       {{"l", {}}, {"b", {}}},
       ""},
      {"a goto node may also jump on error",
       R"([{"id": "g", "type": "GOTO", "params": {"targetLabel": "b", "onFailure": "JUMP", "errorLabel": "g"}},
           {"id": "b", "type": "LOG"}])",
       "[]",
       {{"g", {{"default", "b"}, {"error", "g"}}}, {"b", {}}},
       "[Compiler] Wired GOTO g -> b\n"},
  };
  for (const auto& c : cases) {
    TestRegistry reg;
    Compiled out = CompileWith(reg, Flow(c.nodes, c.edges));
    // Edges and labels that lead nowhere are not compile errors, so every case must succeed.
    ASSERT_TRUE(out.flow.ok()) << c.name << ": " << out.flow.error().Message();
    std::map<std::string, Transitions> got;
    // Nodes without transitions are put in the map as well, so the comparison also catches a node
    // that is missing or should not be there.
    for (const auto& [id, node] : out.flow->Nodes) got[id] = node->Transitions;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(out.console, c.console) << c.name;
  }
}

TEST(Compiler, CopiesTheNodeFieldsAndBuildsEachRunner) {
  TestRegistry reg;
  // Node a has readable fields, b has numbers where text is expected, and c has a list in place of
  // the parameter object. None of these may fail the compile.
  Compiled out = CompileWith(reg, Flow(R"([{"id": "a", "type": "LOG",
                     "params": {"label": "Dose", "retryCount": 2, "onFailure": "", "errorTargetLabel": "b"},
                     "data": {"notificationChannelId": "ch-1", "notificationMode": "MUTE"}},
                    {"id": "b", "type": "END", "params": {"label": 5}, "data": {"notificationMode": 1}},
                    {"id": "c", "type": "END", "params": ["label"]}])"));
  ASSERT_TRUE(out.flow.ok());
  const ExecutableFlow& flow = *out.flow;
  EXPECT_EQ(flow.ID, "flow-1");
  EXPECT_EQ(flow.Name, "Test flow");
  ASSERT_EQ(flow.Nodes.size(), 3u);

  // The references to nodes point into the compiled flow, so they are valid only while it lives.
  const RuntimeNode& a = *flow.Nodes.at("a");
  EXPECT_EQ(a.ID, "a");
  EXPECT_EQ(a.Type, "LOG");
  EXPECT_EQ(a.Label, "Dose");
  EXPECT_EQ(a.NotificationChannelID, "ch-1");
  EXPECT_EQ(a.NotificationMode, "MUTE");
  ASSERT_NE(a.Executor, nullptr);
  // The unchecked cast holds because TestRegistry makes no other kind of block.
  EXPECT_EQ(static_cast<TestBlock&>(*a.Executor).NodeID, "a");
  // The runner must share the node's block and not have one of its own.
  EXPECT_EQ(a.Runner.Executor, a.Executor);
  EXPECT_EQ(a.Runner.Params.RetryCount, 2);
  EXPECT_EQ(a.Runner.Params.OnFailure, "STOP");
  // The label is taken from errorTargetLabel when errorLabel is absent, even though the policy is
  // STOP and never jumps.
  EXPECT_EQ(a.Runner.Params.ErrorLabel, "b");

  // Labels and notification keys that cannot be read stay empty; the compile goes on.
  const RuntimeNode& b = *flow.Nodes.at("b");
  EXPECT_EQ(b.Label, "");
  EXPECT_EQ(b.NotificationMode, "");
  EXPECT_EQ(flow.Nodes.at("c")->Label, "");
  // Parameters that are not an object still give a usable runner, with STOP as its policy.
  EXPECT_EQ(flow.Nodes.at("c")->Runner.Params.OnFailure, "STOP");
}

// The definition lists "a" twice. The later entry takes the place of the earlier one as a whole,
// with its type, label and block.
TEST(Compiler, ALaterNodeWithTheSameIdReplacesTheEarlier) {
  TestRegistry reg;
  Compiled out = CompileWith(reg, Flow(R"([{"id": "a", "type": "START", "params": {"label": "first"}},
                                          {"id": "b", "type": "LOG"},
                                          {"id": "a", "type": "LOG", "params": {"label": "second"}}])",
                                       R"([{"source": "b", "target": "a"}])"));
  ASSERT_TRUE(out.flow.ok());
  // Both entries reach the factory, so a block is made for the first "a" even though its node does
  // not survive.
  EXPECT_EQ(reg.made, (std::vector<std::string>{"a", "b", "a"}));
  ASSERT_EQ(out.flow->Nodes.size(), 2u);
  const RuntimeNode& a = *out.flow->Nodes.at("a");
  EXPECT_EQ(a.Type, "LOG");
  EXPECT_EQ(a.Label, "second");
  // The replaced node was the only START. The start node must come from the nodes that remain, or
  // the flow would begin at one that is no longer in Nodes.
  EXPECT_EQ(out.flow->StartNode, nullptr);
  // Transitions hold ids, so the edge leads to whichever node ended up with the id "a".
  EXPECT_EQ(out.flow->Nodes.at("b")->Transitions, (Transitions{{"default", "a"}}));
}

TEST(Compiler, StartNode) {
  {
    TestRegistry reg;
    Compiled none = CompileWith(reg, Flow(R"([{"id": "a", "type": "LOG"}, {"id": "b", "type": "END"}])"));
    ASSERT_TRUE(none.flow.ok());
    // A flow without a START node compiles, so whoever runs it has to check for a null start node.
    EXPECT_EQ(none.flow->StartNode, nullptr);
  }
  {
    TestRegistry reg;
    // A flow with no nodes at all is accepted in the same way.
    Compiled empty = CompileWith(reg, Flow("[]"));
    ASSERT_TRUE(empty.flow.ok());
    EXPECT_TRUE(empty.flow->Nodes.empty());
    EXPECT_EQ(empty.flow->StartNode, nullptr);
  }
  {
    TestRegistry reg;
    Compiled one = CompileWith(reg, Flow(R"([{"id": "z", "type": "LOG"}, {"id": "s", "type": "START"}])"));
    ASSERT_TRUE(one.flow.ok());
    // The start node is the same object as the entry in Nodes, not a copy, and START need not come
    // first in the definition.
    EXPECT_EQ(one.flow->StartNode, one.flow->Nodes.at("s"));
  }
  {
    TestRegistry reg;
    Compiled two = CompileWith(reg, Flow(R"([{"id": "s1", "type": "START"}, {"id": "s2", "type": "START"}])"));
    ASSERT_TRUE(two.flow.ok());
    ASSERT_NE(two.flow->StartNode, nullptr);
    // With two START nodes the compile succeeds and picks one of them. Either is accepted here, so
    // no code should count on which it is.
    EXPECT_TRUE(two.flow->StartNode == two.flow->Nodes.at("s1") || two.flow->StartNode == two.flow->Nodes.at("s2"));
  }
}

// The compiler does not look at the shape of the graph: s and w lead to each other, and "lonely"
// has no edges in or out.
TEST(Compiler, AcceptsCyclesAndDeadEnds) {
  TestRegistry reg;
  Compiled out = CompileWith(reg, Flow(R"([{"id": "s", "type": "START"}, {"id": "w", "type": "WAIT"},
                                          {"id": "lonely", "type": "LOG"}])",
                                       R"([{"source": "s", "target": "w"}, {"source": "w", "target": "s"}])"));
  ASSERT_TRUE(out.flow.ok());
  EXPECT_EQ(out.flow->Nodes.at("w")->GetNextNodeID("default"), "s");
  // A node with no way onward gives an empty id, not an error.
  EXPECT_EQ(out.flow->Nodes.at("lonely")->GetNextNodeID("default"), "");
}

// The lookup tries the exact handle first, then "source", then "default", and gives an empty id
// when none is there. With "true", "source" and "default" present, asking for "false" gives the
// target of "source"; the target of "true" is never used for another handle.
TEST(RuntimeNode, NextNodeFallsBackToSourceThenDefault) {
  struct Case {
    Transitions transitions;
    std::string handle;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"true", "t"}, {"source", "s"}, {"default", "d"}}, "true", "t"},
      {{{"true", "t"}, {"source", "s"}, {"default", "d"}}, "false", "s"},
      {{{"true", "t"}, {"default", "d"}}, "false", "d"},
      {{{"true", "t"}}, "false", ""},
      {{{"error", "e"}, {"default", "d"}}, "error", "e"},
      {{{"source", "s"}, {"default", "d"}}, "default", "d"},
      {{{"source", "s"}}, "default", "s"},
      {{}, "default", ""},
  };
  for (const auto& c : cases) {
    // Only the transitions are filled in, since the lookup needs neither a block nor an id.
    RuntimeNode n;
    n.Transitions = c.transitions;
    EXPECT_EQ(n.GetNextNodeID(c.handle), c.want) << c.handle;
  }
}

}  // namespace
}  // namespace vm::automation

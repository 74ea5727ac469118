// The checkpoint benchmark's reference: the same workload as bench/checkpoint_bench.cpp (one thread;
// each run is a human message, then summarize -> agent -> tools twenty times, the agent asking for one
// tool call each time), run by a graph of the reference runtime with its SQLite checkpointer.
//
//   node workload.mjs <database path> [runs=25]
// Prints the mean checkpoint save cost (put + putWrites) near 10, 100 and 1,000 messages, the
// database size per checkpoint, and the time to load the latest state.
import { statSync, existsSync } from "node:fs";
import { performance } from "node:perf_hooks";
import { Annotation, StateGraph, START, END, messagesStateReducer } from "@langchain/langgraph";
import { SqliteSaver } from "@langchain/langgraph-checkpoint-sqlite";
import { HumanMessage, AIMessage, ToolMessage } from "@langchain/core/messages";

const dbPath = process.argv[2];
const runs = Number(process.argv[3] ?? 25);
const TOOL_CALLS = 20;
const MODEL_WINDOW = 40;

const replace = (_, b) => b;
const State = Annotation.Root({
  messages: Annotation({ reducer: messagesStateReducer, default: () => [] }),
  summarized_messages: Annotation({ reducer: replace, default: () => [] }),
  context: Annotation({ reducer: replace, default: () => ({}) }),
  project_id: Annotation({ reducer: replace, default: () => null }),
  project_root: Annotation({ reducer: replace, default: () => null }),
  language: Annotation({ reducer: replace, default: () => null }),
  budget: Annotation({ reducer: replace, default: () => ({}) }),
});

let run = 0;
let modelCalls = 0;
const callsThisRun = (messages) => {
  let n = 0;
  for (let i = messages.length - 1; i >= 0 && messages[i]._getType() !== "human"; --i) {
    if (messages[i]._getType() === "ai") ++n;
  }
  return n;
};

const toolText = (call) => {
  let text = `{"path": "src/module/part_${call}.cpp", "content": "`;
  while (text.length < 300) text += "int handle(const Request& r) { return validate(r) ? 0 : 1; } ";
  return text + '"}';
};

const graph = new StateGraph(State)
  .addNode("summarize", (state) => ({ summarized_messages: state.messages.slice(-MODEL_WINDOW) }))
  .addNode("agent", (state) => {
    const call = callsThisRun(state.messages);
    ++modelCalls;
    const message = new AIMessage({
      content: "Reading the next file.",
      tool_calls: [{ id: `call_${run}_${call}`, name: "read_file", args: { path: `src/module/part_${call}.cpp` } }],
      usage_metadata: { input_tokens: 5200 + call, output_tokens: 48, total_tokens: 5248 + call,
                        input_token_details: { cache_read: 5000 } },
    });
    return {
      messages: [message],
      budget: { input_tokens: 5200 * modelCalls, output_tokens: 48 * modelCalls, cost_usd: 0.0165 * modelCalls,
                turns: run + 1 },
    };
  })
  .addNode("tools", (state) => {
    const call = callsThisRun(state.messages) - 1;
    return { messages: [new ToolMessage({ content: toolText(call), tool_call_id: `call_${run}_${call}`, name: "read_file" })] };
  })
  .addEdge(START, "summarize")
  .addEdge("summarize", "agent")
  .addEdge("agent", "tools")
  .addConditionalEdges("tools", (state) => (callsThisRun(state.messages) < TOOL_CALLS ? "summarize" : END));

const saver = SqliteSaver.fromConnString(dbPath);
// Time spent saving, bucketed by the thread's message count when the checkpoint was written.
const buckets = { 10: [], 100: [], 1000: [] };
let saveMs = 0;
let checkpoints = 0;
const put = saver.put.bind(saver);
saver.put = async (config, checkpoint, ...rest) => {
  const start = performance.now();
  const result = await put(config, checkpoint, ...rest);
  const elapsed = performance.now() - start;
  saveMs += elapsed;
  ++checkpoints;
  const count = (checkpoint.channel_values?.messages ?? []).length;
  for (const size of [10, 100, 1000]) if (Math.abs(count - size) <= size / 10) buckets[size].push(elapsed);
  return result;
};
const putWrites = saver.putWrites.bind(saver);
saver.putWrites = async (...args) => {
  const start = performance.now();
  const result = await putWrites(...args);
  saveMs += performance.now() - start;
  return result;
};

const app = graph.compile({ checkpointer: saver });
const config = { configurable: { thread_id: "thread" }, recursionLimit: 200 };
const started = performance.now();
for (run = 0; run < runs; ++run) {
  const text = `Run ${run}: please update the request handler in src/module.cpp so that it validates its input, ` +
               "then add a test for the empty case.";
  await app.invoke({ messages: [new HumanMessage(text)], project_id: "demo", project_root: "/home/user/projects/demo",
                     language: "en" }, config);
}
const seconds = (performance.now() - started) / 1000;
saver.db.pragma("wal_checkpoint(TRUNCATE)");
const bytes = [dbPath, `${dbPath}-wal`].filter(existsSync).reduce((sum, p) => sum + statSync(p).size, 0);

const mean = (list) => (list.length ? list.reduce((a, b) => a + b, 0) / list.length : NaN);
for (const size of [10, 100, 1000]) {
  console.log(`save, thread of ${String(size).padStart(5)} messages: ${(mean(buckets[size]) * 1000).toFixed(1)} us per checkpoint put (${buckets[size].length} samples)`);
}
console.log(`workload: ${runs} runs, ${checkpoints} checkpoints, ${seconds.toFixed(1)} s, ${(saveMs * 1000 / checkpoints).toFixed(1)} us saving per checkpoint`);
console.log(`workload: database ${(bytes / 1e6).toFixed(2)} MB, ${(bytes / checkpoints).toFixed(0)} bytes per checkpoint`);
const loads = 5;
const loadStart = performance.now();
let count = 0;
for (let i = 0; i < loads; ++i) count = (await app.getState(config)).values.messages.length;
console.log(`latest state of the workload thread (${count} messages): ${((performance.now() - loadStart) / loads).toFixed(2)} ms`);

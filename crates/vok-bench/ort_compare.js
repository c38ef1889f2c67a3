// The comparator for evaluate's benchmark: times ONNX Runtime's CPU forward pass of a
// model on 1 and 2 threads, with the same kind of input as the onnx_evaluate benchmark
// (a smooth ramp). Needs the npm package onnxruntime-node, which the tests never do:
//   npm install --ignore-scripts onnxruntime-node   (in a directory outside the repository)
//   NODE_PATH=that/node_modules node crates/vok-bench/ort_compare.js MODEL.onnx [RUNS]
// Prints one line per thread count: the median wall time and process CPU time of a run.
'use strict';

const ort = require('onnxruntime-node');

async function time(path, threads, runs) {
  const session = await ort.InferenceSession.create(path, {
    executionProviders: ['cpu'],
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    graphOptimizationLevel: 'all',
  });
  const feeds = {};
  for (const input of session.inputMetadata) {
    const shape = input.shape.map((d) => (typeof d === 'number' && d > 0 ? d : 1));
    const count = shape.reduce((a, b) => a * b, 1);
    if (input.type === 'int64') {
      // Ids run 0, 1, ..., 99, 0, ... as the onnx_evaluate benchmark's do.
      const ids = new BigInt64Array(count);
      for (let i = 0; i < count; ++i) ids[i] = BigInt(i % 100);
      feeds[input.name] = new ort.Tensor('int64', ids, shape);
      continue;
    }
    const data = new Float32Array(count);
    for (let i = 0; i < count; ++i) data[i] = Math.fround(Math.sin(Math.fround(i * 0.01)));
    feeds[input.name] = new ort.Tensor('float32', data, shape);
  }
  await session.run(feeds);  // warm-up
  const wall = [];
  const cpu = [];
  for (let r = 0; r < runs; ++r) {
    const startCpu = process.cpuUsage();
    const start = process.hrtime.bigint();
    await session.run(feeds);
    wall.push(Number(process.hrtime.bigint() - start) / 1e6);
    const used = process.cpuUsage(startCpu);
    cpu.push((used.user + used.system) / 1e3);
  }
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  console.log(`onnxruntime/threads:${threads}  wall ${median(wall).toFixed(1)} ms  cpu ${median(cpu).toFixed(1)} ms  (median of ${runs})`);
}

async function main() {
  const path = process.argv[2];
  const runs = Number(process.argv[3] || 10);
  if (!path) {
    console.error('usage: node ort_compare.js MODEL.onnx [RUNS]');
    process.exit(2);
  }
  for (const threads of [1, 2]) await time(path, threads, runs);
}

main().catch((error) => {
  console.error(String(error));
  process.exit(1);
});

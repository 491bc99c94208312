// Face descriptors computed by face-api's own JavaScript (its FaceRecognitionNet on TensorFlow.js's
// CPU backend), for checking the re-identification network built by face_descriptor_network.py.
//
//   node face_descriptor_check.mjs <face-api folder> <crops file> <crop> <output file>
//
// The crops file holds N crops of 112 x 112 x 3 little-endian float32 values (interleaved R, G, B in
// [0, 1], row by row), as the re-identification component hands them to its network. Each is
// scaled to 0..255, its central <crop> x <crop> pixels are taken, and the package's
// computeFaceDescriptor does the rest (resize to 150 x 150, normalisation, network). The output
// file receives N x 128 little-endian float32 values.
//
// The folder is where the set-up script unpacked the package: face-api.esm.mjs (the package's
// browser bundle, TensorFlow.js included), the weights manifest and its shard.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [folder, cropsFile, cropText, outFile] = process.argv.slice(2);
if (!outFile) {
  console.error('usage: node face_descriptor_check.mjs <face-api folder> <crops file> <crop> <output file>');
  process.exit(2);
}
const SIZE = 112;
const crop = Number(cropText);
if (!Number.isInteger(crop) || crop < 1 || crop > SIZE) {
  console.error(`bad crop size ${cropText}`);
  process.exit(2);
}

// The bundle's Node platform layer was stubbed out when it was bundled for browsers; TensorFlow.js
// then takes its browser layer, which only needs what Node itself offers (fetch, TextEncoder,
// performance). No canvas is used: the inputs are tensors.
globalThis.window = globalThis;
globalThis.document = {};
const faceapi = await import(pathToFileURL(path.join(folder, 'face-api.esm.mjs')).href);
const tf = faceapi.tf;
if (!(await tf.setBackend('cpu'))) {
  console.error('TensorFlow.js CPU backend not available');
  process.exit(1);
}
await tf.ready();

const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'face_recognition_model-weights_manifest.json'), 'utf8'));
const specs = [];
const shards = [];
for (const group of manifest) {
  specs.push(...group.weights);
  for (const p of group.paths) shards.push(fs.readFileSync(path.join(folder, p)));
}
const joined = Buffer.concat(shards);
const weightMap = tf.io.decodeWeights(joined.buffer.slice(joined.byteOffset, joined.byteOffset + joined.byteLength), specs);
const net = new faceapi.FaceRecognitionNet();
net.loadFromWeightMap(weightMap);

const bytes = fs.readFileSync(cropsFile);
const perCrop = SIZE * SIZE * 3;
if (bytes.byteLength % (perCrop * 4) !== 0) {
  console.error(`crops file holds ${bytes.byteLength} bytes, not a whole number of crops`);
  process.exit(1);
}
const values = new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
const count = values.length / perCrop;
const offset = Math.floor((SIZE - crop) / 2);
const out = new Float32Array(count * 128);
for (let i = 0; i < count; i++) {
  const input = tf.tidy(() => {
    const face = tf.mul(tf.tensor3d(values.subarray(i * perCrop, (i + 1) * perCrop), [SIZE, SIZE, 3]), 255);
    return crop === SIZE ? face : tf.slice(face, [offset, offset, 0], [crop, crop, 3]);
  });
  const descriptor = await net.computeFaceDescriptor(input);
  input.dispose();
  out.set(descriptor, i * 128);
}
fs.writeFileSync(outFile, Buffer.from(out.buffer));
console.log(`face descriptors: ${count} crops`);

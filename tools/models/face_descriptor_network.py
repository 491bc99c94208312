#!/usr/bin/python3
"""The re-identification network: face-api's trained face-recognition ResNet as an ONNX graph.

  face_descriptor_network.py <face-api folder> <output file>

The folder is where the set-up script unpacked the npm package @vladmandic/face-api
(face_recognition_model-weights_manifest.json and face_recognition_model.bin). The network is
the package's FaceRecognitionNet, layer for layer: a ResNet of 29 convolutions that turns a
150 x 150 RGB face into a 128-value descriptor. Its weights are read from the package's weight
shard exactly as TensorFlow.js decodes them (8-bit quantised tensors: value * scale + min,
rounded to single precision).

The graph is wrapped to the re-identification component's interface:

  input  'face'        1 x 112 x 112 x 3 float, interleaved R, G, B in [0, 1] (the aligned crop)
  output 'descriptor'  1 x 512 float: the 128 descriptor values less the mean descriptor, then
                       384 zeros

Inside: the crop is scaled to 0..255 and its central CROP x CROP pixels are resized to 150 x 150
the way the package resizes a tensor input (bilinear, TensorFlow's legacy asymmetric sampling);
then the package's own normalisation ((value - channel mean) / 255), the network, the mean
subtracted and the zero padding. The central crop brings the component's framing (outer eye
corners 49 pixels apart in 112) to the network's training framing (about 74 pixels apart in 150).

The component compares unit-length descriptors; the raw ones share a large common part, which
would make every two faces look alike. The mean descriptor that is subtracted is that of dlib's
annotated example faces (Debian's libdlib19.1, decoded with FFmpeg), aligned the way the
component aligns them and run through the same layers in NumPy.

face_descriptor_check.py runs the package's own JavaScript on the same crops; a component test
compares the two (within 1e-4).
"""
import json
import os
import subprocess
import sys
from xml.etree import ElementTree

sys.dont_write_bytecode = True  # the tools never write into the source tree

import numpy as np  # noqa: E402

from onnx_graph import GraphBuilder, save  # noqa: E402

INPUT_SIZE = 112    # the component's crop
NETWORK_SIZE = 150  # the network's input
CROP = 100          # central part of the component's crop that the network sees
DESCRIPTOR = 128
OUTPUT = 512
MEAN_RGB = [122.782, 117.001, 104.298]
MANIFEST = "face_recognition_model-weights_manifest.json"
DLIB_FACES = "/usr/share/doc/libdlib19.1/examples/faces"
# Where the component's alignment puts the nose tip and the outer eye corners in its 256 x 256 picture.
ANCHORS = np.array([[132.534, 122.7467], [79.1608, 87.0376], [176.8392, 87.0376]])


def crop_box(size=INPUT_SIZE, crop=CROP):
    """(top, left) of the central crop x crop pixels of a size x size crop."""
    offset = (size - crop) // 2
    return offset, offset


def read_weights(folder):
    """Name -> float32 array, decoded from the package's manifest and shards like TensorFlow.js does."""
    with open(os.path.join(folder, MANIFEST), encoding="utf-8") as f:
        groups = json.load(f)
    weights = {}
    for group in groups:
        data = b"".join(open(os.path.join(folder, p), "rb").read() for p in group["paths"])
        offset = 0
        for spec in group["weights"]:
            count = int(np.prod(spec["shape"])) if spec["shape"] else 1
            q = spec.get("quantization")
            if q is None:
                if spec["dtype"] != "float32":
                    raise SystemExit(f"{spec['name']}: unexpected dtype {spec['dtype']}")
                values = np.frombuffer(data, dtype="<f4", count=count, offset=offset).copy()
                offset += 4 * count
            elif q["dtype"] == "uint8":
                raw = np.frombuffer(data, dtype=np.uint8, count=count, offset=offset)
                values = (raw.astype(np.float64) * q["scale"] + q["min"]).astype(np.float32)
                offset += count
            else:
                raise SystemExit(f"{spec['name']}: unexpected quantisation {q['dtype']}")
            weights[spec["name"]] = values.reshape(spec["shape"])
        if offset != len(data):
            raise SystemExit(f"weight shard holds {len(data)} bytes, the manifest describes {offset}")
    return weights


class GraphOps:
    """The network's operations as nodes of an ONNX graph (N x C x H x W)."""

    def __init__(self, g):
        self.g = g

    def conv(self, x, filters, stride, pad):
        k = filters.shape[0]
        return self.g.op("Conv", x, self.g.const(np.transpose(filters, (3, 2, 0, 1)), hint="w"), kernel_shape=[k, k],
                         strides=[stride, stride], pads=[pad, pad, pad, pad])

    def channel_add(self, x, values):
        return self.g.op("Add", x, self.g.const(values.reshape(1, -1, 1, 1)))

    def channel_mul(self, x, values):
        return self.g.op("Mul", x, self.g.const(values.reshape(1, -1, 1, 1)))

    def add(self, x, y):
        return self.g.op("Add", x, y)

    def relu(self, x):
        return self.g.op("Relu", x)

    def max_pool(self, x):
        return self.g.op("MaxPool", x, kernel_shape=[3, 3], strides=[2, 2])

    def avg_pool(self, x):
        return self.g.op("AveragePool", x, kernel_shape=[2, 2], strides=[2, 2])

    def pad_end(self, x, channels, rows, columns):
        return self.g.op("Pad", x, self.g.const([0, 0, 0, 0, 0, channels, rows, columns], np.int64))

    def global_mean(self, x):
        return self.g.op("ReduceMean", x, axes=[2, 3], keepdims=0)

    def matmul(self, x, m):
        return self.g.op("MatMul", x, self.g.const(m, hint="fc"))


class NumpyOps:
    """The same operations on N x C x H x W NumPy arrays (single precision), for calibration."""

    def conv(self, x, filters, stride, pad):
        if pad:
            x = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
        k = filters.shape[0]
        windows = np.lib.stride_tricks.sliding_window_view(x, (k, k), axis=(2, 3))[:, :, ::stride, ::stride]
        n, c, h, w = windows.shape[:4]
        columns = np.ascontiguousarray(windows.transpose(0, 2, 3, 4, 5, 1)).reshape(n * h * w, k * k * c)
        out = columns @ filters.reshape(k * k * c, -1)
        return np.ascontiguousarray(out.reshape(n, h, w, -1).transpose(0, 3, 1, 2)).astype(np.float32)

    def channel_add(self, x, values):
        return x + values.reshape(1, -1, 1, 1)

    def channel_mul(self, x, values):
        return x * values.reshape(1, -1, 1, 1)

    def add(self, x, y):
        return x + y

    def relu(self, x):
        return np.maximum(x, 0)

    def max_pool(self, x):
        windows = np.lib.stride_tricks.sliding_window_view(x, (3, 3), axis=(2, 3))[:, :, ::2, ::2]
        return windows.max(axis=(4, 5))

    def avg_pool(self, x):
        h, w = x.shape[2] // 2 * 2, x.shape[3] // 2 * 2
        x = x[:, :, :h, :w]
        return ((x[:, :, 0::2, 0::2] + x[:, :, 0::2, 1::2] + x[:, :, 1::2, 0::2] + x[:, :, 1::2, 1::2]) / 4).astype(np.float32)

    def pad_end(self, x, channels, rows, columns):
        return np.pad(x, ((0, 0), (0, channels), (0, rows), (0, columns)))

    def global_mean(self, x):
        return x.mean(axis=(2, 3), dtype=np.float32)

    def matmul(self, x, m):
        return (x @ m).astype(np.float32)


class Network:
    """The layers of FaceRecognitionNet, on either op set."""

    def __init__(self, ops, weights):
        self.ops, self.w = ops, weights
        self.used = set()

    def take(self, name):
        self.used.add(name)
        return self.w[name]

    def conv_layer(self, x, prefix, stride, relu, same):
        """conv2d (filters H x W x in x out), + bias, * scale weights + scale biases, optional relu."""
        o = self.ops
        filters = self.take(prefix + "/conv/filters")
        pad = (filters.shape[0] - 1) // 2 if same else 0
        out = o.channel_add(o.conv(x, filters, stride, pad), self.take(prefix + "/conv/bias"))
        out = o.channel_add(o.channel_mul(out, self.take(prefix + "/scale/weights")), self.take(prefix + "/scale/biases"))
        return o.relu(out) if relu else out

    def residual(self, x, prefix):
        out = self.conv_layer(x, prefix + "/conv1", 1, True, True)
        out = self.conv_layer(out, prefix + "/conv2", 1, False, True)
        return self.ops.relu(self.ops.add(out, x))

    def residual_down(self, x, prefix, size, channels):
        """size, channels: spatial size and channel count of x. The shortcut is x average-pooled
        2 x 2 and zero-padded to the new channel count; when the convolution comes out smaller
        than the pooled shortcut, it gets one zero row at the bottom and one zero column at the
        right, as the package does."""
        o = self.ops
        out = self.conv_layer(x, prefix + "/conv1", 2, True, False)
        out = self.conv_layer(out, prefix + "/conv2", 1, False, True)
        out_size = (size - 3) // 2 + 1
        pooled_size = size // 2
        out_channels = self.w[prefix + "/conv2/conv/filters"].shape[3]
        pooled = o.avg_pool(x)
        if out_size != pooled_size:
            if out_size + 1 != pooled_size:
                raise SystemExit(f"{prefix}: unexpected sizes {out_size} and {pooled_size}")
            out = o.pad_end(out, 0, 1, 1)
        if out_channels != channels:
            pooled = o.pad_end(pooled, out_channels - channels, 0, 0)
        return o.relu(o.add(pooled, out)), pooled_size, out_channels

    def forward(self, x):
        """x: the normalised 150 x 150 input (N x 3 x 150 x 150); the 128-value descriptors."""
        out = self.conv_layer(x, "conv32_down", 2, True, False)  # 72 x 72
        out = self.ops.max_pool(out)                              # 35 x 35
        size, channels = 35, 32
        for block in ("conv32_1", "conv32_2", "conv32_3"):
            out = self.residual(out, block)
        out, size, channels = self.residual_down(out, "conv64_down", size, channels)
        for block in ("conv64_1", "conv64_2", "conv64_3"):
            out = self.residual(out, block)
        out, size, channels = self.residual_down(out, "conv128_down", size, channels)
        for block in ("conv128_1", "conv128_2"):
            out = self.residual(out, block)
        out, size, channels = self.residual_down(out, "conv256_down", size, channels)
        for block in ("conv256_1", "conv256_2"):
            out = self.residual(out, block)
        out, size, channels = self.residual_down(out, "conv256_down_out", size, channels)
        return self.ops.matmul(self.ops.global_mean(out), self.take("fc"))


# ---------------------------------------------------------------- calibration: the mean descriptor


def read_image(path):
    """An image file as H x W x 3 RGB bytes, decoded by FFmpeg."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                            "-of", "csv=p=0", path], capture_output=True, text=True, check=True)
    width, height = (int(v) for v in probe.stdout.strip().split(",")[:2])
    raw = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24",
                          "-"], capture_output=True, check=True).stdout
    return np.frombuffer(raw, dtype=np.uint8).reshape(height, width, 3)


def annotated_faces(folder=DLIB_FACES):
    """(image file, 68 x 2 points) of every fully annotated face of dlib's example annotations."""
    faces = []
    for name in ("training_with_face_landmarks.xml", "testing_with_face_landmarks.xml"):
        root = ElementTree.parse(os.path.join(folder, name)).getroot()
        for image in root.iter("image"):
            for box in image.iter("box"):
                parts = sorted(box.iter("part"), key=lambda p: int(p.get("name")))
                if len(parts) == 68:
                    faces.append((image.get("file"), np.array([[float(p.get("x")), float(p.get("y"))] for p in parts])))
    return faces


def bilinear(image, xs, ys):
    """image (H x W x C float) sampled at float coordinates, zero outside (as a constant black border)."""
    h, w = image.shape[:2]
    x0, y0 = np.floor(xs).astype(int), np.floor(ys).astype(int)
    fx, fy = (xs - x0)[..., None], (ys - y0)[..., None]
    padded = np.pad(image, ((1, 2), (1, 2), (0, 0)))
    take = lambda yy, xx: padded[np.clip(yy, -1, h) + 1, np.clip(xx, -1, w) + 1]  # noqa: E731
    top = take(y0, x0) * (1 - fx) + take(y0, x0 + 1) * fx
    bottom = take(y0 + 1, x0) * (1 - fx) + take(y0 + 1, x0 + 1) * fx
    return top * (1 - fy) + bottom * fy


def aligned_crop(image, points):
    """The component's crop of a face: similarity from landmarks 30, 36, 45 onto its anchors in a
    256 x 256 picture, halved, the central 112 x 112, RGB in [0, 1]."""
    source = points[[30, 36, 45]]
    anchor = ANCHORS
    sm, am = source.mean(0), anchor.mean(0)
    s, a = source - sm, anchor - am
    sn, an = np.sqrt((s ** 2).sum()), np.sqrt((a ** 2).sum())
    u, w, vt = np.linalg.svd((a / an).T @ (s / sn))
    rotation = u @ vt
    scale = an / sn * w.sum()
    # Crop pixel -> image point (inverse of the similarity), sampled at pixel positions.
    inverse = rotation.T / scale
    grid = np.stack(np.meshgrid(np.arange(256.0), np.arange(256.0)), -1) - am
    mapped = grid @ inverse.T + sm
    warped = bilinear(image.astype(np.float64), mapped[..., 0], mapped[..., 1])
    half = (warped[0::2, 0::2] + warped[0::2, 1::2] + warped[1::2, 0::2] + warped[1::2, 1::2]) / 4
    return (np.round(half[8:120, 8:120]) / 255.0).astype(np.float32)


def network_input(crops, crop=CROP):
    """N x 112 x 112 x 3 crops in [0, 1] -> the normalised N x 3 x 150 x 150 input, as the graph does it."""
    x = np.transpose(crops * np.float32(255.0), (0, 3, 1, 2))
    top, left = crop_box(INPUT_SIZE, crop)
    x = x[:, :, top:top + crop, left:left + crop]
    # Bilinear, asymmetric sampling: output pixel i reads input position i * crop / 150.
    pos = np.arange(NETWORK_SIZE) * (crop / NETWORK_SIZE)
    i0 = np.floor(pos).astype(int)
    i1 = np.minimum(i0 + 1, crop - 1)
    f = (pos - i0).astype(np.float32)
    x = x[:, :, i0, :] * (1 - f)[None, None, :, None] + x[:, :, i1, :] * f[None, None, :, None]
    x = x[:, :, :, i0] * (1 - f) + x[:, :, :, i1] * f
    return ((x - np.array(MEAN_RGB, dtype=np.float32).reshape(1, 3, 1, 1)) / np.float32(255.0)).astype(np.float32)


def descriptor_mean(weights, folder=DLIB_FACES):
    """Mean descriptor of dlib's annotated example faces, aligned like the component aligns them."""
    images, crops = {}, []
    for name, points in annotated_faces(folder):
        if name not in images:
            images[name] = read_image(os.path.join(folder, name))
        crops.append(aligned_crop(images[name], points))
    if len(crops) < 20:
        raise SystemExit(f"only {len(crops)} annotated faces in {folder} (package libdlib19.1)")
    net = Network(NumpyOps(), weights)
    descriptors = np.concatenate([net.forward(network_input(np.stack(crops[i:i + 8])))
                                  for i in range(0, len(crops), 8)])
    return descriptors.mean(axis=0).astype(np.float32)


def build(weights, mean, crop=CROP):
    g = GraphBuilder("reidentification")
    face = g.input("face", [1, INPUT_SIZE, INPUT_SIZE, 3])

    # Component crop in [0, 1] -> the central part in 0..255, planar, resized to the network's input.
    x = g.op("Transpose", g.op("Mul", face, g.const(255.0)), perm=[0, 3, 1, 2])
    top, left = crop_box(INPUT_SIZE, crop)
    if crop != INPUT_SIZE:
        x = g.op("Slice", x, g.const([top, left], np.int64), g.const([top + crop, left + crop], np.int64),
                 g.const([2, 3], np.int64))
    x = g.op("Resize", x, "", "", g.const([1, 3, NETWORK_SIZE, NETWORK_SIZE], np.int64), mode="linear",
             coordinate_transformation_mode="asymmetric")
    x = g.op("Div", g.op("Sub", x, g.const(np.array(MEAN_RGB, dtype=np.float32).reshape(1, 3, 1, 1))), g.const(255.0))

    net = Network(GraphOps(g), weights)
    descriptor = net.forward(x)
    centred = g.op("Sub", descriptor, g.const(mean.reshape(1, DESCRIPTOR), hint="mean"))
    padded = g.op("Pad", centred, g.const([0, 0, 0, OUTPUT - DESCRIPTOR], np.int64))
    g.output(padded, "descriptor", [1, OUTPUT])

    unused = sorted(set(weights) - net.used)
    if unused:
        raise SystemExit(f"weights the network does not use: {unused}")
    return g.model("face-api FaceRecognitionNet (MIT): 128-value face descriptor less the mean descriptor of dlib's "
                   "annotated example faces, wrapped to 112 x 112 RGB in [0, 1] and padded to 512 values")


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    weights = read_weights(argv[1])
    save(build(weights, descriptor_mean(weights)), argv[2])


if __name__ == "__main__":
    main(sys.argv)

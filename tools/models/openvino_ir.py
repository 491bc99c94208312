"""OpenVINO IR (version 5) networks: read them, run them in NumPy, write them as ONNX nodes.

An IR network is two files: an XML file that lists the layers (id, name, type, precision, the
layer's parameters in <data>, the shapes of its input and output ports, and where its weights
lie in the weights file, <blobs>) and the edges between the layers' ports; and a weights file,
the raw little-endian values of every blob, each at its byte offset and size (FP16 or FP32,
as the layer's precision says).

Only the layer types the networks we convert use are known here: Input, Const (shape values
of a Reshape), ScaleShift (per-channel y = x * w[c] + b[c]), Convolution (OIHW weights, bias,
strides, dilations, group, begin and end pads), ReLU (with an optional negative slope),
Concat and Reshape (to the static shape of its output port). Any other type is refused.

run_numpy() is the reference: each layer written out in NumPy (double precision) from the
IR's own description, independent of the ONNX graph; the model tools compare the two.
"""
from dataclasses import dataclass, field
from xml.etree import ElementTree

import numpy as np

KNOWN_TYPES = {"Input", "Const", "ScaleShift", "Convolution", "ReLU", "Concat", "Reshape"}
DTYPES = {"FP16": "<f2", "FP32": "<f4"}


@dataclass
class Layer:
    id: str
    name: str
    type: str
    precision: str
    data: dict
    blobs: dict = field(default_factory=dict)   # tag -> float32 array
    inputs: list = field(default_factory=list)  # ids of the layers feeding the input ports, in port order
    output_shape: list = field(default_factory=list)


class Network:
    """The layers of an IR network in an order where every layer follows its inputs."""

    def __init__(self, layers, order):
        self.layers = layers
        self.order = order

    def by_name(self, name):
        for layer in self.layers.values():
            if layer.name == name:
                return layer
        raise KeyError(name)

    def inputs(self):
        return [self.layers[i] for i in self.order if self.layers[i].type == "Input"]

    def outputs(self):
        used = {i for layer in self.layers.values() for i in layer.inputs}
        return [self.layers[i] for i in self.order if i not in used and self.layers[i].type != "Const"]


def _ints(text):
    return [int(v) for v in text.split(",")]


def read(xml_path, weights_path):
    """Reads an IR version 5 network; raises ValueError on anything it does not understand."""
    root = ElementTree.parse(xml_path).getroot()
    if root.tag != "net" or root.get("version") != "5":
        raise ValueError(f"{xml_path}: not an OpenVINO IR version 5 network")
    with open(weights_path, "rb") as f:
        weights = f.read()
    layers = {}
    for node in root.find("layers"):
        layer_type = node.get("type")
        if layer_type not in KNOWN_TYPES:
            raise ValueError(f"{xml_path}: layer {node.get('name')} of type {layer_type} is not supported")
        precision = node.get("precision")
        if precision not in DTYPES:
            raise ValueError(f"{xml_path}: layer {node.get('name')} has precision {precision}")
        data = node.find("data")
        layer = Layer(node.get("id"), node.get("name"), layer_type, precision, dict(data.attrib) if data is not None else {})
        blobs = node.find("blobs")
        if blobs is not None:
            for blob in blobs:
                offset, size = int(blob.get("offset")), int(blob.get("size"))
                if offset < 0 or size <= 0 or offset + size > len(weights):
                    raise ValueError(f"{weights_path}: blob {blob.tag} of {layer.name} lies outside the file")
                layer.blobs[blob.tag] = np.frombuffer(weights[offset:offset + size], dtype=DTYPES[precision]).astype(np.float32)
        out = node.find("output")
        if out is not None:
            ports = out.findall("port")
            if len(ports) != 1:
                raise ValueError(f"{xml_path}: layer {layer.name} has {len(ports)} outputs")
            layer.output_shape = [int(d.text) for d in ports[0].findall("dim")]
        layers[layer.id] = layer

    feeds = {}
    for edge in root.find("edges"):
        to, frm = edge.get("to-layer"), edge.get("from-layer")
        if to not in layers or frm not in layers:
            raise ValueError(f"{xml_path}: an edge joins unknown layers {frm} -> {to}")
        feeds.setdefault(to, []).append((int(edge.get("to-port")), frm))
    for layer_id, ins in feeds.items():
        layers[layer_id].inputs = [frm for _, frm in sorted(ins)]

    order, state = [], {}

    def visit(layer_id):
        if state.get(layer_id) == "done":
            return
        if state.get(layer_id) == "busy":
            raise ValueError(f"{xml_path}: the layers form a cycle")
        state[layer_id] = "busy"
        for i in layers[layer_id].inputs:
            visit(i)
        state[layer_id] = "done"
        order.append(layer_id)

    for layer_id in sorted(layers, key=int):
        visit(layer_id)
    network = Network(layers, order)
    for layer in layers.values():
        _check(layer, layers)
    return network


def _check(layer, layers):
    """The sizes the IR states must agree with each other."""
    def shape_of(i):
        return layers[i].output_shape

    if layer.type == "ScaleShift":
        channels = shape_of(layer.inputs[0])[1]
        if layer.blobs["weights"].size != channels or layer.blobs["biases"].size != channels:
            raise ValueError(f"ScaleShift {layer.name}: {channels} channels but blobs of another size")
    elif layer.type == "Convolution":
        d = layer.data
        kernel = _ints(d["kernel"])
        channels = shape_of(layer.inputs[0])[1]
        out = int(d["output"])
        group = int(d.get("group", "1"))
        expected = out * channels // group * kernel[0] * kernel[1]
        if layer.blobs["weights"].size != expected or layer.blobs.get("biases", np.zeros(out)).size != out:
            raise ValueError(f"Convolution {layer.name}: weights of {layer.blobs['weights'].size} values, expected {expected}")
    elif layer.type == "Reshape":
        if int(np.prod(shape_of(layer.inputs[0]))) != int(np.prod(layer.output_shape)):
            raise ValueError(f"Reshape {layer.name}: {shape_of(layer.inputs[0])} cannot become {layer.output_shape}")


# ---------------------------------------------------------------- NumPy reference


def _conv(x, w, b, strides, pads_begin, pads_end, dilations, group):
    """Direct convolution of one image x (C, H, W) with w (O, C/group, kh, kw), in double precision."""
    if group != 1 or dilations != [1, 1]:
        raise ValueError("the reference convolution takes group 1 and dilation 1 only")
    c, h, wd = x.shape
    o, _, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (pads_begin[0], pads_end[0]), (pads_begin[1], pads_end[1])))
    ho = (h + pads_begin[0] + pads_end[0] - kh) // strides[0] + 1
    wo = (wd + pads_begin[1] + pads_end[1] - kw) // strides[1] + 1
    patches = np.empty((c, kh, kw, ho, wo))
    for i in range(kh):
        for j in range(kw):
            patches[:, i, j] = xp[:, i:i + strides[0] * ho:strides[0], j:j + strides[1] * wo:strides[1]]
    return np.tensordot(w.astype(np.float64), patches, axes=([1, 2, 3], [0, 1, 2])) + b.astype(np.float64)[:, None, None]


def run_numpy(network, feeds):
    """Runs the network on a batch of one: feeds maps input layer names to arrays of their shapes.
    Returns {output layer name: array} in double precision."""
    values = {}
    for layer_id in network.order:
        layer = network.layers[layer_id]
        ins = [values[i] for i in layer.inputs]
        shape = layer.output_shape
        if layer.type == "Input":
            y = np.asarray(feeds[layer.name], dtype=np.float64).reshape(shape)
        elif layer.type == "Const":
            y = None
        elif layer.type == "ScaleShift":
            channels = (1, -1) + (1,) * (ins[0].ndim - 2)
            y = ins[0] * layer.blobs["weights"].reshape(channels) + layer.blobs["biases"].reshape(channels)
        elif layer.type == "Convolution":
            d = layer.data
            kernel = _ints(d["kernel"])
            x = ins[0][0]
            w = layer.blobs["weights"].reshape(int(d["output"]), x.shape[0], kernel[0], kernel[1])
            b = layer.blobs.get("biases", np.zeros(int(d["output"]), np.float32))
            y = _conv(x, w, b, _ints(d["strides"]), _ints(d["pads_begin"]), _ints(d["pads_end"]),
                      _ints(d.get("dilations", "1,1")), int(d.get("group", "1")))[None]
        elif layer.type == "ReLU":
            slope = float(layer.data.get("negative_slope", "0"))
            y = np.where(ins[0] > 0, ins[0], ins[0] * slope)
        elif layer.type == "Concat":
            y = np.concatenate(ins, axis=int(layer.data.get("axis", "1")))
        elif layer.type == "Reshape":
            y = ins[0].reshape(shape)
        values[layer_id] = y
        if y is not None and list(y.shape) != shape:
            raise ValueError(f"{layer.type} {layer.name}: computed {list(y.shape)}, the IR says {shape}")
    return {layer.name: values[layer.id] for layer in network.outputs()}


# ---------------------------------------------------------------- ONNX


def add_to_graph(network, g, inputs, prefix, batch=False):
    """Adds the network's layers to a GraphBuilder g. inputs maps input layer names to tensors
    already in g. Returns {output layer name: tensor}. With batch, the inputs may hold more than
    the IR's one item: reshapes keep the first dimension as it comes."""
    tensors = {}
    for layer_id in network.order:
        layer = network.layers[layer_id]
        ins = [tensors.get(i) for i in layer.inputs]
        if layer.type == "Input":
            y = inputs[layer.name]
        elif layer.type == "Const":
            y = None
        elif layer.type == "ScaleShift":
            channels = [1, -1] + [1] * (len(layer.output_shape) - 2)
            w = g.const(layer.blobs["weights"].reshape(channels), hint=prefix + "scale")
            b = g.const(layer.blobs["biases"].reshape(channels), hint=prefix + "shift")
            y = g.op("Add", g.op("Mul", ins[0], w), b)
        elif layer.type == "Convolution":
            d = layer.data
            kernel = _ints(d["kernel"])
            out = int(d["output"])
            group = int(d.get("group", "1"))
            channels = network.layers[layer.inputs[0]].output_shape[1]
            w = g.const(layer.blobs["weights"].reshape(out, channels // group, kernel[0], kernel[1]), hint=prefix + "w")
            args = [ins[0], w]
            if "biases" in layer.blobs:
                args.append(g.const(layer.blobs["biases"], hint=prefix + "b"))
            y = g.op("Conv", *args, kernel_shape=kernel, strides=_ints(d["strides"]),
                     pads=_ints(d["pads_begin"]) + _ints(d["pads_end"]), dilations=_ints(d.get("dilations", "1,1")),
                     group=group)
        elif layer.type == "ReLU":
            slope = float(layer.data.get("negative_slope", "0"))
            y = g.op("Relu", ins[0]) if slope == 0 else g.op("LeakyRelu", ins[0], alpha=slope)
        elif layer.type == "Concat":
            y = g.op("Concat", *ins, axis=int(layer.data.get("axis", "1")))
        elif layer.type == "Reshape":
            target = list(layer.output_shape)
            if batch:
                target[0] = -1
            y = g.op("Reshape", ins[0], g.const(target, np.int64, hint=prefix + "shape"))
        tensors[layer_id] = y
    return {layer.name: tensors[layer.id] for layer in network.outputs()}

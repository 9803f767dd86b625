"""Trains a small sparse U-Net to tell which kind of shape each point of a 3-D scene lies on.

Every point has the same feature, and the shapes are placed, turned and scaled at random, so the network has
nothing to go by but the geometry around a point.
"""

import argparse
import math
import time

import torch
import torch.nn.functional as F
import ZTK
from layers import Block, Linear, Normalise, PointsToSites, SitesToPoints, cube

GRID = 128
POINTS_PER_SHAPE = 2000


def sphere(n):
    return F.normalize(torch.randn(n, 3), dim=1)


def box(n):
    points = torch.rand(n, 3) * 2 - 1
    face = torch.randint(3, (n, 1))
    return points.scatter(1, face, points.gather(1, face).sign()) * (0.55 + 0.2 * torch.rand(3))


def cylinder(n):
    ring, height = F.normalize(torch.randn(n, 2), dim=1), torch.rand(n, 1) * 2 - 1
    on_cap = torch.rand(n, 1) < 0.25
    radius = torch.where(on_cap, torch.rand(n, 1).sqrt(), torch.ones(n, 1))
    return torch.cat([0.6 * radius * ring, torch.where(on_cap, height.sign(), height)], 1)


def torus(n):
    ring, tube = (F.normalize(torch.randn(n, 2), dim=1) for _ in range(2))
    return torch.cat([(0.9 + 0.32 * tube[:, :1]) * ring, 0.32 * tube[:, 1:]], 1)


SHAPES = [sphere, box, cylinder, torus]


def make_scene():
    """Six shapes on a table of 3 by 2 places: their points, and the label of each."""
    labels, points = torch.randint(len(SHAPES), (6,)), []
    for place, label in enumerate(labels):
        rotation = torch.linalg.qr(torch.randn(3, 3)).Q
        centre = torch.tensor([place % 3, place // 3, 0]) * 32 + 20 + 4 * torch.rand(3)
        points.append(SHAPES[label](POINTS_PER_SHAPE) @ rotation * (8 + 3 * torch.rand(1)) + centre)
    return torch.cat(points), labels.repeat_interleave(POINTS_PER_SHAPE)


def make_batch(scenes):
    """Rows (x, y, z, sample), and their labels."""
    points, labels = zip(*(make_scene() for _ in range(scenes)))
    return torch.cat([F.pad(p, (0, 1), value=i) for i, p in enumerate(points)]).long(), torch.cat(labels)


class Level(torch.nn.Module):
    """Convolves at one spatial size, before and after a visit to all the coarser ones. The planes of each size
    are given from the finest down."""

    def __init__(self, planes, *coarser, normalise=Normalise.apply):
        super().__init__()
        self.before = Block("SubmanifoldConvolution", 3, planes, planes, normalise)
        self.after = Block("SubmanifoldConvolution", 3, planes, planes, normalise)
        self.coarser = Level(*coarser, normalise=normalise) if coarser else None
        if coarser:
            self.down = Block("Convolution", 2, planes, coarser[0], normalise)
            self.up = Block("Deconvolution", 2, coarser[0], planes, normalise)

    def forward(self, x, size, m):
        x = self.before(x, cube(size), cube(3), m)
        if self.coarser:
            y = self.down(x, cube(size), cube(size // 2), cube(2), cube(2), m)
            y = self.coarser(y, size // 2, m)
            x = x + self.up(y, cube(size // 2), cube(size), cube(2), cube(2), m)
        return self.after(x, cube(size), cube(3), m)


class UNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = Block("SubmanifoldConvolution", 3, 1, 16)
        self.levels = Level(16, 32, 48, 64)
        self.weight = torch.nn.Parameter(torch.randn(16, len(SHAPES)) / 4)
        self.bias = torch.nn.Parameter(torch.zeros(len(SHAPES)))

    def forward(self, coords):
        """The coordinates stay on the host, wherever the network is."""
        m = ZTK.Metadata_3()  # One for each batch.
        x = PointsToSites.apply(self.bias.new_ones(len(coords), 1), coords, cube(GRID), m)
        x = self.levels(self.stem(x, cube(GRID), cube(3), m), GRID, m)
        return SitesToPoints.apply(Linear.apply(x, self.weight, self.bias), m)


def training_step(network, optimiser, coords, labels):
    scores = network(coords)
    loss = F.cross_entropy(scores, labels.to(scores.device))
    optimiser.zero_grad()
    loss.backward()
    optimiser.step()
    return loss.item()


def train(network, steps):
    optimiser = torch.optim.Adam(network.parameters())
    schedule = torch.optim.lr_scheduler.OneCycleLR(optimiser, 0.01, total_steps=steps, pct_start=0.15)
    start, losses = time.perf_counter(), []
    for step in range(1, steps + 1):
        losses.append(training_step(network, optimiser, *make_batch(4)))
        schedule.step()
        if step == 1 or step % math.ceil(steps / 10) == 0:
            mean, losses = sum(losses) / len(losses), []
            print(f"step {step:4} of {steps}   loss {mean:.3f}   {time.perf_counter() - start:3.0f} s", flush=True)


@torch.no_grad()
def predict(network, coords):
    return network.eval()(coords).argmax(1).cpu()


def save_picture(network, path):
    """A scene with all kinds of shape, from above, with the lower points paler."""
    from matplotlib.figure import Figure

    points, labels = make_scene()
    while len(labels.unique()) < len(SHAPES):
        points, labels = make_scene()
    x, y, z = points.T.numpy()
    opacity = 0.05 + 0.95 * ((z - z.min()) / (z.max() - z.min())) ** 2
    figure = Figure(figsize=(10, 4))
    figure.subplots_adjust(left=0.01, right=0.99, wspace=0.03)
    views = {"true": labels, "predicted": predict(network, points.long())}
    for axes, (title, shown) in zip(figure.subplots(1, 2), views.items()):
        for label, shape in enumerate(SHAPES):
            own = (shown == label).numpy()
            axes.scatter(x[own], y[own], s=4, lw=0, color=f"C{label}", alpha=opacity[own] if own.any() else 1)
            axes.plot([], "o", color=f"C{label}", label=shape.__name__)
        axes.set(title=title, aspect="equal", xticks=[], yticks=[])
    figure.legend(*axes.get_legend_handles_labels(), loc="lower center", ncol=len(SHAPES), frameon=False)
    figure.savefig(path, dpi=100)
    print(f"saved {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--steps", type=int, default=500)
    parser.add_argument("--picture", help="where to save a picture of one scene")
    options = parser.parse_args()

    torch.manual_seed(0)
    device = "cuda" if torch.cuda.is_available() and ZTK.is_cuda_build() else "cpu"
    threads = f" with {torch.get_num_threads()} threads" if device == "cpu" else ""
    print(f"training on {device}{threads}", flush=True)
    network = UNet().to(device)
    train(network, options.steps)

    coords, labels = make_batch(40)
    print(f"accuracy on 40 unseen scenes: {(predict(network, coords) == labels).float().mean():.1%}", flush=True)
    if options.picture:
        save_picture(network, options.picture)


if __name__ == "__main__":
    main()

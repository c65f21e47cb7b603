"""Known laws for the formula benchmark: physics and engineering formulas of a few
inputs, each with the range every input is drawn from (uniformly). Written for this
benchmark in the manner of the public symbolic-regression collections (Feynman
lectures, textbook laws); constants of nature are folded into unit constants where
they would only rescale the target.

Each entry: (name, sympy expression text, {input: (low, high)}).
"""

FORMULAS = [
    ("kinetic energy", "m*v**2/2", {"m": (1, 5), "v": (1, 5)}),
    ("gravitation", "m1*m2/r**2", {"m1": (1, 5), "m2": (1, 5), "r": (1, 3)}),
    ("coulomb", "q1*q2/(4*pi*eps*r**2)", {"q1": (1, 5), "q2": (1, 5), "eps": (1, 5), "r": (1, 3)}),
    ("pendulum period", "2*pi*sqrt(L/g)", {"L": (1, 5), "g": (1, 10)}),
    ("ideal gas pressure", "8.314*n*T/V", {"n": (1, 5), "T": (1, 5), "V": (1, 5)}),
    ("lorentz factor", "1/sqrt(1 - v**2/c**2)", {"v": (1, 2), "c": (3, 10)}),
    ("doppler", "f*c/(c - v)", {"f": (1, 5), "c": (3, 10), "v": (1, 2)}),
    ("radioactive decay", "N0*exp(-lam*t)", {"N0": (1, 5), "lam": (0.1, 1), "t": (1, 5)}),
    ("projectile range", "v**2*sin(2*theta)/g", {"v": (1, 5), "theta": (0.1, 1.4), "g": (5, 15)}),
    ("electric power", "V**2/R", {"V": (1, 10), "R": (1, 5)}),
    ("parallel resistors", "R1*R2/(R1 + R2)", {"R1": (1, 5), "R2": (1, 5)}),
    ("normal density", "exp(-x**2/2)/sqrt(2*pi)", {"x": (-3, 3)}),
    ("normal density with width", "exp(-(x/s)**2/2)/(sqrt(2*pi)*s)", {"x": (-3, 3), "s": (1, 3)}),
    ("refraction", "n1*sin(t1)/n2", {"n1": (1, 2), "t1": (0.1, 1.4), "n2": (1, 2)}),
    ("centripetal force", "m*v**2/r", {"m": (1, 5), "v": (1, 5), "r": (1, 5)}),
    ("radiated power", "A*T**4", {"A": (1, 5), "T": (1, 3)}),
    ("distance", "sqrt((x2 - x1)**2 + (y2 - y1)**2)", {"x1": (1, 5), "x2": (1, 5), "y1": (1, 5), "y2": (1, 5)}),
    ("orbital speed", "sqrt(M/r)", {"M": (1, 5), "r": (1, 5)}),
    ("magnetic force", "q*v*B*sin(theta)", {"q": (1, 5), "v": (1, 5), "B": (1, 5), "theta": (0.1, 3)}),
    ("rocket equation", "ve*log(m0/m1)", {"ve": (1, 5), "m0": (3, 6), "m1": (1, 2)}),
]

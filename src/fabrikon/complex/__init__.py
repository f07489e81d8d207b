"""The synthesizers of whole tables: the single-table synthesizer and the imputer built on it.

``fabrikon.complex.vastmere`` holds ``VastmereSynthesizer``, which learns one table of
independent rows and produces new rows like them; ``fabrikon.complex.fellwright`` holds
``DataImputer``, which fills chosen cells of a table from a trained synthesizer. The
modules import TensorFlow, so this package imports neither of them itself.
"""

"""The synthesizers of whole tables: the single-table synthesizer, the imputer built on it, and linked tables.

``fabrikon.complex.vastmere`` holds ``VastmereSynthesizer``, which learns one table of
independent rows and produces new rows like them; ``fabrikon.complex.fellwright`` holds
``DataImputer``, which fills chosen cells of a table from a trained synthesizer.
Tables linked by keys: ``fabrikon.complex.brandolin`` holds ``MultiTableSynthesizer``
(any set of tables whose foreign keys form no cycle) with ``ForeignKey``,
``fabrikon.complex.dunmarrow`` ``TwoTableSynthesizer`` (children per parent by counts)
and ``fabrikon.complex.gallowen`` ``TwoTableDeepSynthesizer``. Panel time series:
``fabrikon.complex.ostravel`` holds ``TindrelSynthesizer`` (regular series) and
``fabrikon.complex.pellucar`` ``EventSynthesizer`` (irregular events), both on the
state-space base of ``fabrikon.complex.marquessa``; ``fabrikon.complex.trennick`` holds
``TindrelDifferenceSynthesizer`` (long tables learned as differences and category
transitions). The modules import
TensorFlow, so this package imports none of them itself; the package root offers the
classes.
"""

# The benchmark builds (it is run by hand: cmake --workflow --preset bench).
need libbenchmark-dev
cmake --preset bench
cmake --build --preset bench --target kvor_bench

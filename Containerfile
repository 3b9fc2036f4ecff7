# The service's container image: the service and maintenancectl, linked
# statically, and the default pages, on an empty base (no shell, no package
# manager), run as an unprivileged user with the assets folder as its volume.
#
#   podman build -t localhost/maintenance:0.064413 .     (needs debian:bookworm from a registry;
#                                                         --build-arg VERSION=... for another version)
#   make image                                           (no registry: see below)
#
# `make image` builds the programs on the machine itself and hands the files
# laid out by scripts/image-files in as the build context named "build", so
# the first stage is never run and only the last one below is built.
#
# The image declares no health check: the OCI image format has no field for
# one. Run `maintenancectl probe --server http://127.0.0.1:8000` as the
# container's health check (podman run --health-cmd, Kubernetes exec probes).
#
# Nor can it carry a stop timeout: give `--stop-timeout 35` to podman run or
# docker run. On SIGTERM the service finishes the requests in flight for up
# to 30 s; both runtimes kill a container 10 s after the signal by default,
# which cuts a long download short.

FROM debian:bookworm AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      cmake ninja-build g++ binutils pkg-config libboost1.81-dev libexpected-dev libutf8proc-dev libfmt-dev \
 && rm -rf /var/lib/apt/lists/*
COPY . /src
# Compiler warnings are errors, as in the test builds.
RUN cmake -S /src -B /src/build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DMAINTENANCE_STATIC=ON -DMAINTENANCE_TESTS=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
 && cmake --build /src/build-release --target maintenance maintenancectl \
 && /src/scripts/image-files /src/build-release /image

FROM scratch
COPY --from=build /image/root/ /
COPY --from=build --chown=65532:65532 /image/assets/ /assets/
# A page over 32 MiB is received into a file in TMPDIR; on the assets' own
# file system it becomes the page without a copy. A volume without .tmp
# answers such uploads with 500 naming the folder: create it, or set TMPDIR.
ENV TMPDIR=/assets/.tmp
# Container logs keep the colour sequences as they come: plain lines read
# better in podman logs and kubectl logs.
ENV NO_COLOR=1
USER 65532:65532
VOLUME /assets
EXPOSE 8000
# A numeric listen address: the static programs cannot look names up.
# ":8000" is every interface, IPv6 and IPv4.
ENTRYPOINT ["/usr/bin/maintenance"]
CMD ["--listen", ":8000", "--assetsFolder", "/assets"]
# The version text that the programs show (maintenance --version);
# scripts/image passes the build's own.
ARG VERSION=.064413
LABEL org.opencontainers.image.title="maintenance" \
      org.opencontainers.image.description="Maintenance and error pages for web sites that are down" \
      org.opencontainers.image.version="${VERSION}"

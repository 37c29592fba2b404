# Sourced by the scripts that build from Debian's source packages:
#
#   debian_source SUITE PACKAGE REVISION WORK NAME
#
# unpacks PACKAGE at REVISION, from SUITE of the Debian archive that this
# machine's own apt configuration names, into WORK/src/NAME. apt reads it
# through a configuration of its own under WORK (a deb-src line, its own
# state and cache folders), so /etc/apt is left as it is; apt checks the
# files against the archive's signed index. apt's output goes to
# WORK/build.log, whose end is shown when a step fails.
debian_source() {
    local suite=$1 package=$2 revision=$3 work=$4 name=$5 archive
    mkdir -p "$work/etc" "$work/state/lists/partial" "$work/cache/archives/partial" "$work/src"
    # The address of the machine's main suite (not -security or -updates).
    archive=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' |
              awk '$2 !~ /-/ {print $1; exit}')
    if [ -z "$archive" ]; then
        echo "no Debian archive in this machine's apt configuration" >&2
        return 1
    fi
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive $suite main" \
        >"$work/etc/sources.list"
    local apt=(apt-get -q -o Dir::Etc::SourceList="$work/etc/sources.list"
               -o Dir::Etc::SourceParts=/dev/null -o Dir::State="$work/state"
               -o Dir::Cache="$work/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
    {
        "${apt[@]}" update &&
        (cd "$work/src" && "${apt[@]}" source --download-only "$package=$revision") &&
        (cd "$work/src" && dpkg-source -x "${package}_${revision}.dsc" "$name")
    } >>"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; return 1; }
}

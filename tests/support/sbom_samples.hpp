// Bill-of-materials inputs shared by the unit tests and the schema-validation sample writer:
// an ordinary installer, and one whose names hold every character a package URL must encode.
#pragma once

#include "installer/sbom.hpp"

namespace testsupport {

// Returns the input of a reproducible installer: a stub, two rpm packages of two platforms and
// one deb, the four management files.
inline SbomInput sampleSbomInput() {
    SbomInput input;
    input.installer = {"veq-agent-14.3RU9-el8-x86_64.sh", "14.3RU9",
                       "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                       "098f6bcd4621d373cade4e832627b4f6"};
    input.toolVersion = "2.4.0";
    input.buildTime = 1700000000;
    input.sourceDate = 1600000000;
    input.stub = SbomFile{"unixinstall.sh", "",
                          "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae",
                          "acbd18db4cc2f85cedef654fccc4a4d8"};
    input.packages = {
        {"veq-agent", "14.3.9-1", "x86_64", "veq-agent-14.3.9-1.el8.x86_64.rpm", PackageType::Rpm,
         "rhel8", "37b51d194a7513e45b56f6524f2d51f2",
         "fcde2b2edba56bf408601fb721fe9b5c338d10ee429ea04fae5511b68fbf8fb9",
         "https://repo.example.test/veq/rhel8/veq-agent-14.3.9-1.el8.x86_64.rpm"},
        {"veq-agent", "14.3.9-1", "x86_64", "veq-agent-14.3.9-1.el9.x86_64.rpm", PackageType::Rpm,
         "rhel9", "73feffa4b7f6bb68e44cf984c85f6e88",
         "b5bb9d8014a0f9b1d61e21e796d78dccdf1352f23cd32812f4850b878ae4944c",
         "https://repo.example.test/veq/rhel9/veq-agent-14.3.9-1.el9.x86_64.rpm"},
        {"veq-ldap", "1:2.0+dfsg-3", "amd64", "veq-ldap_2.0+dfsg-3_amd64.deb", PackageType::Deb,
         "ubuntu22", "8277e0910d750195b448797616e091ad",
         "7d865e959b2466918c9863afca942d0fb89d7c9ac0c99bafc3749504ded97730",
         "https://repo.example.test/veq/ubuntu22/veq-ldap_2.0+dfsg-3_amd64.deb"},
    };
    for (const char* name : {"manifest", "vantrel.xml", "veq.slf", "serdef.dat"})
        input.managementFiles.push_back(
            {name, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", ""});
    return input;
}

// Returns the sample with names, versions and addresses that hold blanks, reserved URL
// characters, quotes, control characters and non-ASCII letters, and a package with neither
// digests, version nor address.
inline SbomInput oddSbomInput() {
    SbomInput input = sampleSbomInput();
    input.sourceDate.reset();
    input.installer.name = "veq agent \"ü\".sh";
    input.packages[0].name = "Veq Agent@2/x?y#z%41&a=b+c";
    input.packages[0].version = "14.3.9~rc1^git+é";
    input.packages[0].architecture = "x86 64";
    input.packages[0].url = "https://[::1]:8443/veq/a b/\"q\"/%41%zz/[x]/é\t.rpm?x=1#f";
    input.packages[1].name = "veq\tagent\x01";
    input.packages[2] = {"VEQ-Lib", "", "", "veq-lib.deb", PackageType::Deb, "", "", "", ""};
    return input;
}

}  // namespace testsupport

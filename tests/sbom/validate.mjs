// Validates bills of materials: each file named on the command line must be a CycloneDX 1.5
// JSON document that the CycloneDX library's schema validator accepts, and every package URL
// in it must parse (packageurl-js) back to its component's name and version.
// Usage: node validate.mjs FILE...; status 0 when all are valid, 1 with the validator's message
// for each invalid file, 2 for a usage error or missing test tools.
import { readFile } from 'node:fs/promises'
import process from 'node:process'

let Validation, PackageURL
try {
  ({ Validation } = await import('@cyclonedx/cyclonedx-library'))
  ;({ PackageURL } = await import('packageurl-js'))
} catch (err) {
  console.error(`validate: the test tools are not installed (npm ci --prefix tests/sbom): ${err.message}`)
  process.exit(2)
}

const files = process.argv.slice(2)
if (files.length === 0) {
  console.error('usage: node validate.mjs FILE...')
  process.exit(2)
}

const validator = new Validation.JsonValidator('1.5') // the library's name of CycloneDX 1.5

// Returns a text naming the first component whose package URL does not parse back to its name
// and version, or null.
function purlMismatch (doc) {
  const components = [...(doc.components ?? [])]
  if (doc.metadata?.component) components.push(doc.metadata.component)
  for (const component of components) {
    if (component.purl === undefined) continue
    let purl
    try {
      purl = PackageURL.fromString(component.purl)
    } catch (err) {
      return `purl ${JSON.stringify(component.purl)}: ${err.message}`
    }
    // Debian's names are case-insensitive: their package URLs carry them in lower case.
    const name = purl.type === 'deb' ? component.name.toLowerCase() : component.name
    if (purl.name !== name || (purl.version ?? undefined) !== component.version) {
      return `purl ${JSON.stringify(component.purl)} names ${JSON.stringify(purl.name)}@` +
        `${JSON.stringify(purl.version)}, the component ${JSON.stringify(component.name)}@` +
        `${JSON.stringify(component.version)}`
    }
  }
  return null
}

let status = 0
for (const file of files) {
  let text
  try {
    text = await readFile(file, 'utf8')
  } catch (err) {
    console.error(`${file}: ${err.message}`)
    status = 1
    continue
  }
  let problem = null
  try {
    const error = await validator.validate(text)
    if (error !== null) problem = JSON.stringify(error, null, 2)
    else problem = purlMismatch(JSON.parse(text))
  } catch (err) {
    problem = err.message
  }
  if (problem !== null) {
    console.error(`${file}: not a valid CycloneDX 1.5 document:\n${problem}`)
    status = 1
  }
}
process.exit(status)

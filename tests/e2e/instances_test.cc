// Several instances on one assets folder, as behind a load balancer with the
// folder on shared storage: a page uploaded to one instance is served by the
// other on the very next request: what an instance keeps of the files it
// served (descriptors, small contents) is checked against the path on every
// request, so each request sees the folder as it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr std::string_view kToken = "shared-secret";

std::string UploadRequest(std::string_view target, std::string_view page) {
  std::string body =
      "--b0undary\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"page.html\"\r\n"
      "Content-Type: text/html\r\n\r\n";
  body.append(page).append("\r\n--b0undary--\r\n");
  std::string request = "POST ";
  request.append(target).append(" HTTP/1.1\r\nHost: uploader.test\r\n");
  request.append("Authorization: Bearer ").append(kToken).append("\r\n");
  request.append("Content-Type: multipart/form-data; boundary=b0undary\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  return request + body;
}

class TwoInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    // One instance takes uploads; the other only serves, as most replicas would.
    uploader_ = Server::Start(assets_.str(), {"-u", "-t", std::string(kToken)});
    ASSERT_NE(uploader_, nullptr);
    reader_ = Server::Start(assets_.str());
    ASSERT_NE(reader_, nullptr);
  }

  Response Upload(std::string_view target, std::string_view page) {
    return Exchange(uploader_->port(), UploadRequest(target, page));
  }

  AssetsTree assets_;
  std::unique_ptr<Server> uploader_;
  std::unique_ptr<Server> reader_;
};

TEST_F(TwoInstances, AnUploadToOneIsServedByTheOtherOnTheNextRequest) {
  struct Step {
    std::string name;
    std::string upload_target;
    std::string page;
    std::string get_target;
    std::string host;
    std::string language;
  };
  const Step steps[] = {
      {"new host folder", "/shop.example/maintenance", "<!DOCTYPE html><p>shop down</p>",
       "/maintenance", "shop.example", ""},
      {"translation in it", "/shop.example/maintenance/it", "<html><p>negozio chiuso</p>",
       "/maintenance", "shop.example", "it-IT,it;q=0.9"},
      {"shorter replacement", "/shop.example/maintenance", "<html>x", "/maintenance",
       "shop.example", ""},
      {"standard page", "/standard/index", "<!doctype html><p>new standard index</p>", "/any/path",
       "other.example", ""},
  };
  // The reader answers before the upload, so any state it kept would be stale.
  Response before = Exchange(reader_->port(), Get("/maintenance", "shop.example"));
  EXPECT_EQ(before.body, "standard maintenance\n");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Response stored = Upload(step.upload_target, step.page);
    ASSERT_EQ(stored.status, 200) << stored.body;
    ASSERT_EQ(stored.body, "Upload successfully completed.");
    std::string language =
        step.language.empty() ? "" : "Accept-Language: " + step.language + "\r\n";
    Response served = Exchange(reader_->port(), Get(step.get_target, step.host, language));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, step.page);
  }
}

TEST_F(TwoInstances, TheServingInstanceRefusesUploads) {
  // Outside update mode a POST is a page request: nothing is stored.
  Response reply = Exchange(reader_->port(), UploadRequest("/standard/index", "<html>evil"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "standard index\n");
  EXPECT_EQ(assets_.Read("standard/index.html"), "standard index\n");
}

}  // namespace
}  // namespace e2e
